/*
 * Turns answers into text and truth values, finds and flattens actions of a scenario tree, and
 * walks that tree for a wizard. AbstractWizard::run takes each action of a scenario in order. A
 * fixed nested scenario is played straight away; any other action goes through
 * play_action_with_nested_scenarios, which uses a preset answer for the action's key when there is
 * one and otherwise asks through play_action. An answer that is a scenario is then played in turn
 * with the same defaults. A declined confirmation throws CanceledScenarioError, and the run of the
 * scenario that owns that action catches it, skips its remaining actions and still shows its
 * summary.
 */
#include "wizards/scenario.hpp"

#include "utils/text.hpp"

namespace zandrel::wizards {

// A null scenario pointer gives "" just like absence, so it can never match a scenario named by a
// preset answer.
std::string value_text(const ActionValue& v) {
  struct {
    std::string operator()(std::monostate) const { return ""; }
    // Capitalised here, but match_plain_choice compares without case, so a preset "false" still
    // finds the choice false.
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(long long i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_repr(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const ScenarioPtr& s) const { return s ? s->name : ""; }
  } visit;
  return std::visit(visit, v);
}

bool truthy(const ActionValue& v) {
  struct {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(long long i) const { return i != 0; }
    bool operator()(double d) const { return d != 0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const ScenarioPtr& s) const { return s != nullptr; }
  } visit;
  return std::visit(visit, v);
}

// The answer is stored before the throw, so the declined value stays in result.
void ConfirmationAction::handle_result(ActionValue answer) {
  result = std::move(answer);
  if (!truthy(result)) throw CanceledScenarioError();
}

Action* Scenario::action(const std::string& key) const {
  for (const auto& [k, a] : actions)
    if (k == key) return a.get();
  return nullptr;
}

// Relies on shared_from_this, so the scenario must already be owned by a shared_ptr. Recursion
// follows action results, not choices, so only answered or fixed nested scenarios are listed.
std::vector<ScenarioPtr> Scenario::flatten() {
  std::vector<ScenarioPtr> out{shared_from_this()};
  for (const auto& [key, action] : actions) {
    if (auto nested = as_scenario(action->result)) {
      auto more = nested->flatten();
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

namespace {

// A text given in advance for an action with plain choices becomes the
// choice it names ("false" the boolean false), compared without case;
// other texts stay as given.
ActionValue match_plain_choice(const Action& action, const ActionValue& given) {
  // No choices, or choices that are scenarios: the preset answer is passed on unchanged.
  if (action.choices.empty() || action.has_scenario_choices()) return given;
  if (std::holds_alternative<bool>(given)) {
    for (const auto& c : action.choices)
      if (std::holds_alternative<bool>(c) && std::get<bool>(c) == std::get<bool>(given)) return c;
    return given;
  }
  if (!std::holds_alternative<std::string>(given)) return given;
  const auto& text = std::get<std::string>(given);
  for (const auto& c : action.choices)
    if (!text.empty() && iequals(value_text(c), text)) return c;
  return given;
}

}  // namespace

ScenarioPtr AbstractWizard::run(const ScenarioPtr& scenario, const Defaults& defaults) {
  welcome(*scenario);
  for (const auto& [key, action] : scenario->actions) {
    // A preset scenario with no choices is never asked, and its key is not looked up in defaults;
    // its actions are played instead.
    if (is_scenario(action->result) && action->choices.empty()) {
      run(as_scenario(action->result), defaults);
      continue;
    }
    try {
      play_action_with_nested_scenarios(key, *action, defaults);
    } catch (const CanceledScenarioError&) {
      // Only this scenario stops: its remaining actions are skipped, but the summary below is
      // still shown and the caller's walk goes on.
      break;
    }
  }
  summary(*scenario);
  return scenario;
}

void AbstractWizard::play_action_with_nested_scenarios(const std::string& key, Action& action,
                                                       const Defaults& defaults) {
  ActionValue answer;
  // The exact key is looked up. For scenario choices the preset value's text must equal a choice's
  // name, case and all; a bare flag (true) would look for a scenario named "True".
  if (auto it = defaults.find(key); it != defaults.end()) {
    if (action.has_scenario_choices()) {
      std::string wanted = value_text(it->second);
      ScenarioPtr found;
      for (const auto& c : action.choices)
        if (as_scenario(c)->name == wanted) {
          found = as_scenario(c);
          break;
        }
      if (!found) throw ScenarioException("Scenario '" + wanted + "' not found in choices");
      answer = found;
    } else {
      // Even with a preset answer, the result still comes from play_action, which gets the matched
      // value as its initial value.
      answer = play_action(action, match_plain_choice(action, it->second));
    }
  } else {
    if (action.default_fn) {
      // Cleared after the first use, so playing the action again keeps the computed default
      // instead of calling the function again.
      action.default_value = action.default_fn();
      action.default_fn = nullptr;
    }
    answer = play_action(action, std::nullopt);
  }
  // May throw CanceledScenarioError, in which case no nested scenario is played.
  action.handle_result(answer);
  if (auto nested = as_scenario(answer)) run(nested, defaults);
}

}  // namespace zandrel::wizards
