// Help screens: usage line, option list and the list of commands.
#include "cli/command.hpp"
#include "cli/help_epilog.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>

#include "output/console.hpp"
#include "utils/errors.hpp"
#include "utils/text.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

namespace {

// First sentence of the help, cut at a word boundary to fit `limit`.
std::string short_help(const std::string& help, size_t limit) {
  // Only the first paragraph counts, up to the first blank line. Its inner newlines become spaces
  // so it reads as one line.
  std::string text = help.substr(0, help.find("\n\n"));
  for (auto& c : text)
    if (c == '\n') c = ' ';
  text = trim(text);
  // The text is cut after the first period that is followed by a space. A final period has no
  // space after it and stays. For example, "Lists realms. Shows all." becomes "Lists realms.".
  if (auto dot = text.find(". "); dot != std::string::npos) text = text.substr(0, dot + 1);
  if (display_width(text) <= limit) return text;
  std::string out;
  for (const auto& word : split(text, ' ')) {
    if (word.empty()) continue;
    std::string next = out.empty() ? word : out + " " + word;
    // The 3 reserves room for the "..." added after the loop. With limit 20, words are added while
    // the joined text stays within 17 columns. If even the first word is too wide, the result is
    // just "...".
    if (display_width(next) + 3 > limit) break;
    out = next;
  }
  return out + "...";
}

// Each newline-separated paragraph is wrapped on its own. An empty paragraph yields an empty line,
// which format_help prints as a blank line. A single word wider than `width` stays whole on its
// own line.
std::vector<std::string> wrap_words(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  for (const auto& para : split(text, '\n')) {
    std::string line;
    for (const auto& word : split(para, ' ')) {
      if (word.empty()) continue;
      if (!line.empty() && display_width(line) + 1 + display_width(word) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = line.empty() ? word : line + " " + word;
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// Help is laid out for the terminal it is shown on ($COLUMNS first), at
// most 80 columns; off a terminal, for 80.
int help_width() {
  int term = terminal_width(stdout);
  // Two columns are kept free at the right, and the result is never below 20. For example, a
  // 120-column terminal gives 78, a 50-column one gives 48, and a 10-column one gives 20.
  return std::max(std::min(term, 80) - 2, 20);
}

// Two-column definition list, first column at most 30 wide. When that
// leaves the texts too little room, each text goes under its name instead.
std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows, int width) {
  constexpr int kNarrowestText = 20;
  size_t first = 0;
  for (const auto& [a, b] : rows) first = std::max(first, display_width(a));
  first = std::min<size_t>(first, 30);
  std::string out;
  size_t indent = 2;
  // Stacking is chosen when the text column would be narrower than 20. For example, width 40 with
  // a 30-wide first column leaves 40 - 34 = 6, so texts go under their names at indent 6.
  bool stacked = width - static_cast<int>(first + 2 + indent) < kNarrowestText;
  size_t text_indent = stacked ? indent + 4 : indent + first + 2;
  // The text column never drops below 10, even when the width is smaller.
  size_t text_width = std::max<int>(width - static_cast<int>(text_indent), 10);
  for (const auto& [a, b] : rows) {
    out += std::string(indent, ' ') + a;
    // A row with no text prints only its name.
    if (b.empty()) {
      out += "\n";
      continue;
    }
    // A name wider than the capped first column (over 30) also puts its text on the next line, at
    // the same indent as the other texts.
    if (!stacked && display_width(a) <= first) {
      out += std::string(first - display_width(a) + 2, ' ');
    } else {
      out += "\n" + std::string(text_indent, ' ');
    }
    auto lines = wrap_words(b, text_width);
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only continuation lines are indented here, because the first line already follows the name
      // or the stacked indent.
      if (i) out += std::string(text_indent, ' ');
      out += lines[i] + "\n";
    }
  }
  return out;
}

// The usage line broken before a word that would pass the width, the rest
// indented under the command's path.
std::string wrap_usage(const std::string& usage, int width) {
  if (static_cast<int>(display_width(usage)) <= width) return usage;
  std::string out, line;
  for (const auto& word : split(usage, ' ')) {
    if (!line.empty() && static_cast<int>(display_width(line) + 1 + display_width(word)) > width) {
      out += line + "\n";
      line = "  " + word;
    } else {
      line = line.empty() ? word : line + " " + word;
    }
  }
  return out + line;
}

}  // namespace

std::string CommandGroup::format_commands(int width) const {
  size_t longest = 0;
  for (const auto& [n, c] : commands_) longest = std::max(longest, n.size());
  // The short help gets the width minus the longest name minus 6. For example, width 78 with a
  // 12-character longest name gives 60. The alias suffix is not counted in the longest name. When
  // the width is too small, the limit is 10.
  size_t limit = width > static_cast<int>(6 + longest) ? width - 6 - longest : 10;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& name : list_commands()) {
    Command* cmd = get_command(name);
    // Names that resolve to no command and hidden commands (an empty parser group) are left out.
    if (!cmd || cmd->hidden()) continue;
    std::string shown = name;
    auto it = aliases_.find(name);
    // Aliases are shown sorted after the name, for example "list (l,ls)".
    if (it != aliases_.end() && !it->second.empty()) {
      auto sorted = it->second;
      std::sort(sorted.begin(), sorted.end());
      shown += " (" + join(sorted, ",") + ")";
    }
    rows.emplace_back(shown, short_help(cmd->help(), limit));
  }
  // A group with no visible command prints no "Commands:" heading at all.
  if (rows.empty()) return "";
  return "Commands:\n" + definition_list(rows, width);
}

std::string Invocation::command_path() const { return join(path_, " "); }

std::string format_usage(const Command& cmd, const std::string& command_path) {
  std::string usage = "Usage: " + command_path + " [OPTIONS]";
  for (const auto& p : cmd.params()) {
    const ShownParam& info = p->shown;
    if (!info.positional) continue;
    // Positional arguments are shown in capitals. nargs < 0 adds "...", and an optional argument
    // is bracketed, for example "NAME [FILES...]".
    std::string name = to_upper(info.names[0]);
    if (info.nargs < 0) name += "...";
    bool required = p->option->get_required();
    usage += " " + (required ? name : "[" + name + "]");
  }
  if (cmd.is_group()) usage += " COMMAND [ARGS]...";
  return usage;
}

std::string format_help(const Command& cmd, const std::string& command_path) {
  int width = help_width();
  std::string usage = format_usage(cmd, command_path);
  // Kept on one line wherever the full width is there for it.
  if (width < 78) usage = wrap_usage(usage, width);
  std::string out = usage + "\n";
  if (!cmd.help().empty()) {
    out += "\n";
    // Help lines are indented by two, so they are wrapped at width - 2 to fit.
    for (const auto& line : wrap_words(cmd.help(), width - 2)) out += line.empty() ? "\n" : "  " + line + "\n";
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& p : cmd.params()) {
    const ShownParam& info = p->shown;
    // Arguments appear only in the usage line. Hidden options appear nowhere.
    if (info.positional || param_is_hidden(*p)) continue;
    std::string names = shown_option_names(*p);
    std::string text = info.help;
    // Notes follow the help text after two spaces, or stand alone when there is no help text.
    if (std::string notes = param_notes(*p); !notes.empty()) text += (text.empty() ? "" : "  ") + notes;
    rows.emplace_back(names, text);
  }
  // The --help row is always listed last.
  rows.emplace_back("--help", "Show this message and exit.");
  out += "\nOptions:\n" + definition_list(rows, width);
  if (cmd.is_group()) {
    // The cast relies on is_group() being true only for a CommandGroup.
    std::string commands = static_cast<const CommandGroup&>(cmd).format_commands(width);
    if (!commands.empty()) out += "\n" + commands;
  }
  if (const std::string& epilog = help_epilog(cmd); !epilog.empty()) out += "\n" + epilog + "\n";
  return out;
}

void set_help_epilog(Command& cmd, std::string text) { cmd.set_epilog(std::move(text)); }

const std::string& help_epilog(const Command& cmd) { return cmd.epilog(); }

// Accessors for the reference writer.
std::vector<std::string> param_shown_names(const OptionState& st) {
  // On names come first, then off names, for example {"--check-updates", "--no-check-updates"}.
  auto names = st.shown.names;
  names.insert(names.end(), st.shown.off_names.begin(), st.shown.off_names.end());
  return names;
}
std::string param_help(const OptionState& st) { return st.shown.help; }

std::string param_notes(const OptionState& p) {
  const ShownParam& info = p.shown;
  std::vector<std::string> extra;
  // An option read from the environment says so, or the fallback is invisible.
  if (const std::string& env = p.option->get_envname(); !env.empty()) extra.push_back("env var: " + env);
  if (info.show_default) {
    // A flag with an off form shows its default as a switch name: the last on name when true, the
    // last off name when false. For example, --color/--no-color with default false shows "default:
    // --no-color". Without an off form it shows True or False.
    if (p.is_flag && p.default_flag) extra.push_back("default: " + std::string(*p.default_flag ? (info.off_names.empty() ? "True" : info.names.back()) : (info.off_names.empty() ? "False" : info.off_names.back())));
    else if (p.default_value) extra.push_back("default: " + *p.default_value);
  }
  if (p.option->get_required()) extra.push_back("required");
  // Notes are joined with "; " inside brackets, for example "[env var: X; default: 5; required]".
  return extra.empty() ? "" : "[" + join(extra, "; ") + "]";
}
bool param_is_positional(const OptionState& st) { return st.shown.positional; }
// Command::add and Command::flag mark a hidden option by moving it into the empty group, which
// this tests.
bool param_is_hidden(const OptionState& st) { return st.option->get_group().empty(); }

std::string shown_option_names(const OptionState& st) {
  const ShownParam& info = st.shown;
  std::string names = join(info.names, ", ");
  // The metavar follows the names only for options that take a value, for example "-o, --output
  // FILE". Off names follow after " / ".
  if (!info.metavar.empty() && !st.is_flag) names += " " + info.metavar;
  if (!info.off_names.empty()) names += " / " + join(info.off_names, ", ");
  return names;
}

}  // namespace zandrel
