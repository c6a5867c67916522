// The question tree of a wizard: a scenario is an ordered set of named
// actions (questions); an action's answer may itself be a scenario, played
// in turn, so one tree describes every path through the wizard.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/errors.hpp"

namespace zandrel::wizards {

struct Scenario;
using ScenarioPtr = std::shared_ptr<Scenario>;

// An answer: absent, a boolean, an integer, a real number, a text, or a
// scenario.
using ActionValue = std::variant<std::monostate, bool, long long, double, std::string, ScenarioPtr>;

inline bool is_absent(const ActionValue& v) { return std::holds_alternative<std::monostate>(v); }
inline bool is_scenario(const ActionValue& v) { return std::holds_alternative<ScenarioPtr>(v); }
inline ScenarioPtr as_scenario(const ActionValue& v) {
  return is_scenario(v) ? std::get<ScenarioPtr>(v) : nullptr;
}
// The text shown for a plain answer: True/False for booleans, numbers in
// decimal, "" when absent, a scenario's name.
std::string value_text(const ActionValue& v);
// False, an empty text, zero and absence are false.
bool truthy(const ActionValue& v);

// Base of the wizard's errors.
class ScenarioException : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// The user declined a confirmation: ends the scenario that asked it.
class CanceledScenarioError : public ScenarioException {
public:
  CanceledScenarioError() : ScenarioException("Scenario cancelled by user") {}
};

struct Action {
  Action() = default;
  explicit Action(std::string p) : prompt(std::move(p)) {}
  virtual ~Action() = default;

  std::string prompt;
  ActionValue result;                        // preset to a scenario: a fixed nested scenario
  ActionValue default_value;
  std::function<ActionValue()> default_fn;   // computed once, when the action is asked
  bool required = false;
  std::vector<ActionValue> choices;          // all plain values or all scenarios
  std::optional<std::string> description;    // Markdown
  bool sensitive = false;

  virtual void handle_result(ActionValue answer) { result = std::move(answer); }
  bool has_scenario_choices() const { return !choices.empty() && is_scenario(choices.front()); }
};

// Asks whether to go on with the scenario; a false answer cancels the rest
// of it.
struct ConfirmationAction : Action {
  using Action::Action;
  void handle_result(ActionValue answer) override;
};

using ActionPtr = std::shared_ptr<Action>;

struct Scenario : std::enable_shared_from_this<Scenario> {
  Scenario(std::string n, std::string d = {}) : name(std::move(n)), description(std::move(d)) {}
  virtual ~Scenario() = default;

  std::string name;
  std::string description;
  std::string welcome;                       // Markdown shown before the actions
  std::function<std::string()> welcome_fn;   // when set, computes the welcome when shown
  std::string summary;                       // Markdown shown after them
  std::function<std::string()> summary_fn;   // when set, called when the scenario ends
  std::vector<std::pair<std::string, ActionPtr>> actions;  // in question order

  // Appends an action under `key` and returns it.
  template <class A = Action>
  A& add(const std::string& key, std::string prompt) {
    auto a = std::make_shared<A>(std::move(prompt));
    actions.emplace_back(key, a);
    return *a;
  }
  Action* action(const std::string& key) const;

  std::string welcome_text() const { return welcome_fn ? welcome_fn() : welcome; }
  std::string summary_text() const { return summary_fn ? summary_fn() : summary; }

  // The scenario, then for each action whose answer is a scenario, that
  // scenario's own list (depth first, parents before children).
  std::vector<ScenarioPtr> flatten();
};

inline constexpr const char* EMPTY_TEMPLATE = "empty";

// A scenario whose answers render the files of a template directory (a
// dotted path under the templates folder); "empty" renders nothing.
struct TemplateScenario : Scenario {
  TemplateScenario(std::string n, std::string d = {}, std::string tmpl = EMPTY_TEMPLATE)
      : Scenario(std::move(n), std::move(d)), template_path(std::move(tmpl)) {
    if (template_path.empty()) template_path = name;
  }
  std::string template_path;
};

// Answers given in advance: action key to a text, or true for a bare flag.
// One key answers the action of that key anywhere in the tree.
using Defaults = std::map<std::string, ActionValue>;

// Walks a scenario tree, asking each question through play_action.
class AbstractWizard {
public:
  virtual ~AbstractWizard() = default;

  ScenarioPtr run(const ScenarioPtr& scenario, const Defaults& defaults);
  void play_action_with_nested_scenarios(const std::string& key, Action& action, const Defaults& defaults);

  // Asks one question. `initial_value`, when given, is the known answer,
  // only to be shown.
  virtual ActionValue play_action(Action& action, const std::optional<ActionValue>& initial_value) = 0;
  virtual void welcome(Scenario&) {}
  virtual void summary(Scenario&) {}
};

// Renders an answered tree.
class AbstractEngine {
public:
  virtual ~AbstractEngine() = default;
  virtual void run() = 0;
};

}  // namespace zandrel::wizards
