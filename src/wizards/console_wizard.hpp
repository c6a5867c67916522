// Front ends that play scenarios on the console: a plain line-by-line one
// and the framed one the init command uses.
#pragma once
#include "wizards/scenario.hpp"

namespace zandrel::wizards {

// Line prompts and a one-line arrow-key menu of its own.
class SimpleConsoleWizard : public AbstractWizard {
public:
  ActionValue play_action(Action& action, const std::optional<ActionValue>& initial_value) override;
  void welcome(Scenario& scenario) override;
  void summary(Scenario& scenario) override;

protected:
  // The menu: the current option on one line, moved with the arrow keys,
  // confirmed with Enter; returns the index.
  std::size_t select(const std::string& title, const std::vector<std::string>& options);
};

// Questions in frames, choices in a menu, welcome and summary texts as
// Markdown panels.
class ConsoleWizard : public SimpleConsoleWizard {
public:
  ActionValue play_action(Action& action, const std::optional<ActionValue>& initial_value) override;
  void welcome(Scenario& scenario) override;
  void summary(Scenario& scenario) override;
};

}  // namespace zandrel::wizards
