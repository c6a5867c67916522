/*
 * Two console front ends that play scenario actions. The simple wizard asks with plain line
 * prompts and offers choices in its own one-line arrow-key menu. The framed wizard overrides the
 * same three steps: prompts go in frames, choices go to a selector, and welcome and summary texts
 * appear as Markdown. Both build option texts and shown defaults with the same two helpers.
 */
#include "wizards/console_wizard.hpp"

#include <unistd.h>

#include "utils/errors.hpp"
#include "output/line_editor.hpp"
#include "output/widgets.hpp"

namespace zandrel::wizards {

namespace {

// Gives one entry per choice, in the same order, so an index into the list is also an index into
// action.choices. Scenario choices read "name - description"; any other choice uses value_text.
std::vector<std::string> option_texts(const Action& action, bool with_descriptions = true) {
  std::vector<std::string> out;
  for (const auto& c : action.choices) {
    auto s = as_scenario(c);
    if (s && with_descriptions) out.push_back(s->name + " - " + s->description);
    else out.push_back(value_text(c));
  }
  return out;
}

// No default is offered if the value is absent or its text is empty, so an empty default never
// shows as "[]" in the prompt.
std::optional<std::string> shown_default(const Action& action) {
  if (is_absent(action.default_value)) return std::nullopt;
  std::string text = value_text(action.default_value);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The initial value is ignored here. With no default, an empty answer repeats the prompt until
// text is typed.
ActionValue SimpleConsoleWizard::play_action(Action& action, const std::optional<ActionValue>&) {
  if (!action.choices.empty()) {
    std::size_t i = select(action.prompt, option_texts(action, true));
    return action.choices[i];
  }
  auto con = get_console();
  auto def = shown_default(action);
  while (true) {
    con->write(def ? action.prompt + " [" + *def + "]: " : action.prompt + ": ");
    std::string answer = edit_line({.io = con->io()});
    // Ends the prompt line after reading, unless input is a terminal that term::interactive does
    // not accept.
    if (::isatty(fileno(con->io().in)) != 1 || term::interactive(con->io())) con->write("\n");
    if (!answer.empty()) return answer;
    // The default comes back as its text, not as its original typed value.
    if (def) return *def;
  }
}

// When the console is interactive, keys are read directly. Otherwise bytes from the stream go
// through the same decoder, with EOF passed as -1.
std::size_t SimpleConsoleWizard::select(const std::string& title, const std::vector<std::string>& options) {
  auto con = get_console();
  const auto& io = con->io();
  con->write("\n" + title + "\nUse Arrow Up / Arrow Down to switch options. Press Enter to confirm.\n");
  std::size_t current = 0;
  auto show = [&] { con->write("\r" + std::string(term::kClearLine) + "> " + options[current]); };
  term::RawMode raw(fileno(io.in));
  const bool keys = term::interactive(io);
  show();
  while (true) {
    term::Key key = keys ? term::read_key(fileno(io.in)) : term::decode_key([&](int) {
      int c = std::fgetc(io.in);
      return c == EOF ? -1 : c;
    });
    switch (key.kind) {
      case term::KeyKind::Enter: con->write("\n"); return current;
      // Up and Down wrap around: with three options, Up from 0 goes to 2 and Down from 2 goes to
      // 0.
      case term::KeyKind::Up: current = current == 0 ? options.size() - 1 : current - 1; break;
      case term::KeyKind::Down: current = current + 1 == options.size() ? 0 : current + 1; break;
      case term::KeyKind::Interrupt:
      // Ctrl-C or end of input closes the line and ends the whole wizard by throwing Abort.
      case term::KeyKind::EndOfInput: con->write("\n"); throw Abort();
      // Any other key skips the redraw.
      default: continue;
    }
    show();
  }
}

void SimpleConsoleWizard::welcome(Scenario& scenario) {
  std::string text = scenario.welcome_text();
  if (!text.empty()) get_console()->write(text + "\n");
}

void SimpleConsoleWizard::summary(Scenario& scenario) {
  std::string text = scenario.summary_text();
  if (!text.empty()) get_console()->write(text + "\n");
}

// A preset value is shown as already answered and returned without asking.
ActionValue ConsoleWizard::play_action(Action& action, const std::optional<ActionValue>& initial_value) {
  if (initial_value) {
    framed_prompt(action.prompt, action.description, std::nullopt, DEFAULT_PROMPT_COLOR, ACCENT_COLOR,
                  value_text(*initial_value), /*user_input=*/false);
    return *initial_value;
  }
  if (!action.choices.empty()) {
    auto chosen = selector(option_texts(action, true), action.prompt);
    // Leaving the menu without a choice ends the wizard like Ctrl-C.
    if (!chosen) throw Abort();
    return action.choices[*chosen];
  }
  return framed_prompt(action.prompt, action.description, shown_default(action));
}

void ConsoleWizard::welcome(Scenario& scenario) {
  std::string text = scenario.welcome_text();
  if (!text.empty()) markdown_message(text);
}

void ConsoleWizard::summary(Scenario& scenario) {
  std::string text = scenario.summary_text();
  if (!text.empty()) markdown_message(text);
}

}  // namespace zandrel::wizards
