/*
 * Builds the `init` command, which platformizes a project. Options the parser does not know are
 * read as answers given in advance and checked for UTF-8. The platformizer scenario is then played
 * by a console wizard on this run's streams. All answers are checked again for UTF-8 and for a
 * usable project name before the template engine renders the project into the project directory;
 * under a dry run each file is reported through a plan callback. The help text lists every
 * scenario action as a dynamic option, and the command is registered lazily without needing a
 * config.
 */
#include "commands/initialization/init.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdio>
#include <memory>

#include "cli/command.hpp"
#include "utils/errors.hpp"
#include "cli/help_epilog.hpp"
#include "output/console.hpp"
#include "output/dry_run.hpp"
#include "output/io.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "wizards/console_wizard.hpp"
#include "wizards/platformizer.hpp"
#include "wizards/project_templates.hpp"
#include "output/widgets.hpp"

namespace zandrel {

namespace {

// Greedy wrapping at blanks only: words and hyphenated words stay whole.
std::string wrap_entry(const std::string& text, size_t width, const std::string& first, const std::string& rest) {
  // Each line starts with a prefix: `first` on the first line, `rest` on the lines after. The
  // width counts the prefix and uses display width. Example: width 10, first "  ", text "aaaa
  // bbbb" gives "  aaaa" (6); adding " bbbb" would reach 11, so "bbbb" moves to a new line as "
  // bbbb".
  std::string out, line = first;
  bool empty_line = true;
  for (const auto& word : split(text, ' ')) {
    // Repeated spaces give empty words, which are skipped.
    if (word.empty()) continue;
    // A break happens only after a line already holds a word, so a word wider than the width stays
    // whole on a line of its own.
    if (!empty_line && display_width(line) + 1 + display_width(word) > width) {
      out += line + "\n";
      line = rest;
      empty_line = true;
    }
    line += (empty_line ? "" : " ") + word;
    empty_line = false;
  }
  return out + line;
}

// Turns each run of whitespace into one space and drops blanks at both ends: "a \n\tb " becomes "a
// b".
std::string collapse_blanks(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    // A space goes in only before the next non-blank character, and never at the start, so no
    // trailing or leading space survives.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// A project name becomes file, image, resource and user names, and is
// written into YAML and shell scripts: letters, digits, '.', '_' and '-',
// beginning with a letter, a digit or '_', and never "..".
void check_project_name(const wizards::ScenarioPtr& root) {
  // Every scenario in the tree is checked; a project_name that is absent is skipped.
  for (const auto& s : root->flatten()) {
    const wizards::Action* a = s->action("project_name");
    if (!a || wizards::is_absent(a->result)) continue;
    std::string name = wizards::value_text(a->result);
    // "my-app" and "_x.1" pass; "", ".env", "-x" and "a..b" fail here, and "a/b" fails in the
    // character loop below.
    bool ok = !name.empty() && name.find("..") == std::string::npos && name[0] != '.' && name[0] != '-';
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') ok = false;
    if (!ok)
      throw ValueError("Invalid project name '" + name + "': use letters, digits, '.', '_' and '-', not '/' or '..'");
  }
}

// Answers are written into YAML and shell files, which hold UTF-8 only.
void check_answer_text(const std::string& key, const wizards::ActionValue& value) {
  // Only text answers are checked; booleans and other values pass.
  const auto* text = std::get_if<std::string>(&value);
  if (text && !is_valid_utf8(*text))
    throw UsageError("Invalid value for '--" + replace_all(key, "_", "-") + "': the text is not valid UTF-8.");
}

void check_answers_text(const wizards::ScenarioPtr& root) {
  for (const auto& s : root->flatten())
    for (const auto& [key, action] : s->actions) check_answer_text(key, action->result);
}

// Parses the preset answers, runs the wizard, checks every answer and renders the templates. An
// existing file without --force ends the run with exit code 1.
void init_cmd(Invocation& inv, const std::vector<std::string>& raw_args, const std::string& project_dir, bool force) {
  const Io& io = inv.io();
  wizards::Defaults defaults = parse_extra_args(raw_args);
  // Answers given in advance are checked before any question is asked.
  for (const auto& [key, value] : defaults) check_answer_text(key, value);
  auto root = wizards::make_platformizer_scenario();
  wizards::ConsoleWizard wizard;
  {
    // The wizard's widgets talk to this run's streams while it plays.
    auto console = wizards::get_console();
    // Restore puts the console's previous streams back when the block ends, even when wizard.run
    // throws.
    struct Restore {
      std::shared_ptr<wizards::Console> console;
      term::TermIO outer;
      ~Restore() { console->set_io(outer); }
    } restore{console, console->io()};
    console->set_io({io.in, io.out});
    wizard.run(root, defaults);
  }
  // Answers typed into the wizard were not checked before, so both checks run here, before the
  // engine is created.
  check_answers_text(root);
  check_project_name(root);
  // The project directory is made absolute before it reaches the engine.
  wizards::TemplateEngine engine(root, std::filesystem::absolute(project_dir), force);
  // Under a dry run the engine gets a plan callback that records "Would write <path>" for each
  // file.
  if (DryRun* dry_run = inv.dry_run()) engine.set_plan([dry_run](const std::filesystem::path& file) { dry_run->action("Would write " + file.string()); });
  try {
    engine.run();
  } catch (const wizards::TemplateConflictError&) {
    // stdout is flushed first so the red error appears after any earlier output; the command then
    // exits with status 1.
    std::fflush(io.out);
    std::string line = styled("Error: Some files already exist. Use --force to overwrite.", Color::Red, false, io.err_color);
    std::fputs((line + "\n").c_str(), io.err);
    std::fflush(io.err);
    throw CommandExit(1);
  }
}

// Declares --force and --project-dir, lets unknown options through as answers and adds the list of
// dynamic options to the help.
void init_command(Command& cmd) {
  auto force = cmd.flag("--force", {.help = "Overwrite existing generated files", .default_value = "false",
                                    .show_default = true});
  auto project_dir = cmd.path("--project-dir", {.help = "Project directory", .default_value = ".",
                                                .show_default = true});
  // Every question can be answered with an option of its own.
  cmd.app()->allow_extras();
  set_help_epilog(cmd, dynamic_options_text());
  // remaining() is called inside the handler, after parsing, so it returns the options the parser
  // did not take.
  CLI::App* app = cmd.app();
  cmd.handler([=](Invocation& inv) {
    init_cmd(inv, app->remaining(), project_dir.value_or("."), force.value_or(false));
  });
}

}  // namespace

// Example: ["--app-name=x", "--port", "80", "--debug", "--force", "yes", "pos"] gives
// app_name="x", port="80" and debug=true. "--force" and its "yes" are dropped, and "pos" is
// ignored. Tokens that do not start with "--", and a lone "--", are skipped, and a later repeat of
// a name overwrites the earlier one.
wizards::Defaults parse_extra_args(const std::vector<std::string>& args) {
  wizards::Defaults out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& tok = args[i];
    if (!starts_with(tok, "--") || tok == "--") continue;
    std::string name = tok.substr(2);
    wizards::ActionValue value;
    // Everything after the first '=' is the value, so "--a=b=c" gives "b=c" and "--a=" gives an
    // empty string.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size() && !starts_with(args[i + 1], "--")) {
      value = args[++i];
    } else {
      value = true;
    }
    std::string key = replace_all(name, "-", "_");
    if (key == "force") {
      // Its value, if one followed, is no answer either.
      continue;
    }
    out[key] = value;
  }
  return out;
}

// Builds a fresh scenario tree, collects its actions and prints them sorted by key.
std::string dynamic_options_text() {
  auto root = wizards::make_platformizer_scenario();  // owns the actions listed
  auto actions = wizards::collect_actions(root);
  std::sort(actions.begin(), actions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "Dynamic options (derived from scenario actions):\n";
  for (const auto& [key, action] : actions) {
    // Example: key "project_name" becomes "--project-name: " followed by the action's prompt.
    std::string entry = "--" + replace_all(key, "_", "-") + ": " + action->prompt;
    // The description's line breaks and runs of blanks are collapsed so it can be re-wrapped.
    if (action->description) entry += ". " + collapse_blanks(*action->description);
    // Entries wrap at 88 columns, indented 2 on the first line and 4 after.
    out += "\n" + wrap_entry(entry, 88, "  ", "    ");
  }
  return out;
}

// Lazy, so init_command runs only when the command is built; no config is needed.
void register_init(CommandGroup& root) {
  root.add_command({.name = "init", .help = "Platformize the project", .lazy = true, .needs_config = false,
                    .build = init_command});
}

}  // namespace zandrel
