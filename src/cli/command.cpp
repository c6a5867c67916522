/*
 * Wraps CLI11 in a click-like command tree. Command::add and flag register each option with the
 * CLI11 app, which stores the parsed text in a shared OptionState. They also record help-only
 * details in a process-wide map keyed by the state's address. Opt<T>::get converts that text on
 * demand from the last given value or the default. CommandGroup owns its children by name, maps
 * aliases to names, and can defer building a child until ensure_built is called for it.
 * format_usage, format_help and format_commands then render help from these records and from each
 * command's epilog.
 */
#include "cli/command.hpp"
#include "cli/help_epilog.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>

#include "utils/errors.hpp"
#include "utils/text.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

// The option counts as given once the parser has counted it at least once.
bool OptionState::given() const { return option && option->count() > 0; }

template <>
std::optional<std::string> Opt<std::string>::get() const {
  // Text reads of a flag state always give nothing.
  if (s_->is_flag) return std::nullopt;
  // The last given value wins and is returned as stored. A default is passed through convert when
  // one is set.
  if (!s_->raw.empty()) return s_->raw.back();
  if (s_->default_value) return s_->convert ? s_->convert(*s_->default_value) : *s_->default_value;
  return std::nullopt;
}

template <>
std::vector<std::string> Opt<std::string>::all() const {
  if (!s_->raw.empty()) return s_->raw;
  // Without given values, a default yields a one-element list that is not converted.
  if (s_->default_value) return {*s_->default_value};
  return {};
}

template <>
std::optional<long long> Opt<long long>::get() const {
  std::optional<std::string> text;
  if (!s_->raw.empty()) text = s_->raw.back();
  else if (s_->default_value) text = s_->default_value;
  if (!text) return std::nullopt;
  // std::stoll throws on text with no leading number and on overflow, and this applies to a
  // default too. Trailing characters such as "12abc" read as 12.
  return std::stoll(*text);
}

template <>
std::optional<double> Opt<double>::get() const {
  std::optional<std::string> text;
  if (!s_->raw.empty()) text = s_->raw.back();
  else if (s_->default_value) text = s_->default_value;
  if (!text) return std::nullopt;
  return std::stod(*text);
}

template <>
std::optional<bool> Opt<bool>::get() const {
  // A given flag reports the parsed value, which an off name sets to false. Otherwise the default
  // applies, or false when there is none.
  if (s_->given()) return s_->flag_value;
  return s_->default_flag.value_or(false);
}

namespace {

struct NameSet {
  // These are the on names passed to CLI11, which leaves out single-dash names of several letters.
  std::vector<std::string> cli;      // names the parser knows
  // These are the on names exactly as written, shown in help.
  std::vector<std::string> shown;    // names as help shows them
  // These are the off names after the slash, passed to CLI11 with a "!" prefix.
  std::vector<std::string> off;      // the off form of an on/off pair
};

// "-o,--output" / "--check-updates/--no-check-updates" / "-vvv,--verbose".
NameSet parse_names(const std::string& names) {
  NameSet ns;
  std::string on = names, off;
  // Text after the first slash is the off form. So "--check-updates/--no-check-updates" gives on
  // "--check-updates" and off "--no-check-updates".
  if (auto slash = names.find('/'); slash != std::string::npos) {
    on = names.substr(0, slash);
    off = names.substr(slash + 1);
  }
  for (auto& n : split(on, ',')) {
    std::string t = trim(n);
    if (t.empty()) continue;
    ns.shown.push_back(t);
    // A single-dash name of several letters is matched before parsing
    // (see the root command) and not given to the parser.
    if (t.size() > 2 && t[0] == '-' && t[1] != '-') continue;
    ns.cli.push_back(t);
  }
  for (auto& n : split(off, ',')) {
    std::string t = trim(n);
    if (!t.empty()) ns.off.push_back(t);
  }
  return ns;
}

std::string cli_name_list(const NameSet& ns) {
  std::vector<std::string> parts = ns.cli;
  // CLI11 reads a "!" prefix as a name that sets the flag false, so the off names become
  // "!--no-check-updates".
  for (auto& o : ns.off) parts.push_back("!" + o);
  return join(parts, ",");
}

// Click-like "Invalid value" checks are run as parser validators; the
// message is completed by the error frame with the option's name.
CLI::Validator make_validator(std::function<std::string(std::string&)> fn, const std::string& desc = "") {
  return CLI::Validator(std::move(fn), desc, "");
}

}  // namespace

// Shown names and metavars of each parser option, for help rendering.
struct ParamInfo {
  std::vector<std::string> shown;
  std::vector<std::string> off;
  std::string metavar;
  std::string help;
  bool show_default = false;
  bool positional = false;
  // A negative value means any number of values; only argument sets it.
  int nargs = 1;
};
// Entries are keyed by the OptionState's address. An operator[] lookup with a state that was never
// registered therefore creates an empty ParamInfo.
static std::map<const OptionState*, ParamInfo>& param_info() {
  static std::map<const OptionState*, ParamInfo> m;
  return m;
}

Command::Command(CLI::App* app, Command* parent) : app_(app), parent_(parent) {}

std::string Command::name() const { return app_->get_name(); }
std::string Command::help() const { return app_->get_description(); }
// Hidden is encoded as an empty CLI11 group, which is also how add, flag and add_command hide
// things.
bool Command::hidden() const { return app_->get_group().empty(); }

std::shared_ptr<OptionState> Command::add(const std::string& names, OptionSpec spec, const std::string& type_name,
                                          const std::string& metavar) {
  auto st = std::make_shared<OptionState>();
  st->type_name = type_name;
  st->default_value = spec.default_value;
  NameSet ns = parse_names(names);
  // Names that do not start with a dash make a positional argument, which is passed to CLI11 as
  // written.
  bool positional = !names.empty() && names[0] != '-';
  CLI::Option* opt = app_->add_option(positional ? names : cli_name_list(ns), st->raw, spec.help);
  opt->expected(1);
  // Values are stored in a vector, which makes the parser let an option or
  // argument swallow the words after it ("-e a b", two arguments "k v").
  opt->allow_extra_args(false);
  // Repeating a single-valued option keeps its last occurrence.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!spec.envvar.empty()) opt->envname(spec.envvar);
  if (spec.required) opt->required();
  st->required = spec.required;
  if (spec.hidden) opt->group("");
  // The default is also kept in the OptionState, where Opt::get falls back to it when nothing was
  // given.
  if (spec.default_value) opt->default_str(*spec.default_value);
  st->option = opt;
  ParamInfo info;
  info.shown = positional ? std::vector<std::string>{names} : ns.shown;
  info.metavar = spec.metavar.empty() ? metavar : spec.metavar;
  info.help = spec.help;
  info.show_default = spec.show_default;
  info.positional = positional;
  // The ParamInfo is stored under the state's address, so help rendering can find names and
  // metavars from the OptionState alone.
  param_info()[st.get()] = info;
  params_.push_back(st);
  return st;
}

Opt<std::string> Command::text(const std::string& names, OptionSpec spec) { return Opt<std::string>(add(names, spec, "text", "TEXT")); }

Opt<long long> Command::integer(const std::string& names, OptionSpec spec, std::optional<long long> min, std::optional<long long> max) {
  auto st = add(names, spec, "integer", "INTEGER");
  // The whole string must be parsed, with pos reaching the end, so "12abc" is rejected even though
  // stoll alone reads 12. Overflowing text also throws and is reported as not a valid integer.
  st->option->check(make_validator([min, max](std::string& v) -> std::string {
    long long x;
    try {
      size_t pos;
      x = std::stoll(v, &pos);
      if (pos != v.size()) throw std::invalid_argument(v);
    } catch (...) {
      return "'" + v + "' is not a valid integer.";
    }
    // For example, min 1 and max 5 with input 7 gives "7 is not in the range 1<=x<=5.". With only
    // a min, the message reads "x>=min".
    if ((min && x < *min) || (max && x > *max)) {
      std::string range = min && max ? "the range " + std::to_string(*min) + "<=x<=" + std::to_string(*max)
                          : min       ? "the range x>=" + std::to_string(*min)
                                      : "the range x<=" + std::to_string(*max);
      return std::to_string(x) + " is not in " + range + ".";
    }
    return "";
  }));
  return Opt<long long>(st);
}

Opt<double> Command::number(const std::string& names, OptionSpec spec) {
  auto st = add(names, spec, "float", "FLOAT");
  st->option->check(make_validator([](std::string& v) -> std::string {
    try {
      size_t pos;
      std::stod(v, &pos);
      // The whole string must parse as in the integer check, so "1.5x" is rejected.
      if (pos != v.size()) throw std::invalid_argument(v);
    } catch (...) {
      return "'" + v + "' is not a valid float.";
    }
    return "";
  }));
  return Opt<double>(st);
}

Opt<std::string> Command::uuid(const std::string& names, OptionSpec spec) {
  auto st = add(names, spec, "uuid", "UUID");
  // This is a transform, not a check: it rewrites the value in place to canonical_uuid's form, so
  // later reads see the canonical text.
  st->option->transform(make_validator([](std::string& v) -> std::string {
    auto canon = canonical_uuid(v);
    if (!canon) return "'" + v + "' is not a valid UUID.";
    v = *canon;
    return "";
  }));
  return Opt<std::string>(st);
}

Opt<std::string> Command::choice(const std::string& names, std::vector<std::string> choices, OptionSpec spec) {
  auto st = add(names, spec, "choice", "[" + join(choices, "|") + "]");
  st->choices = choices;
  // Matching ignores case, and the value is replaced by the choice's own spelling. With choices
  // JSON and YAML, "json" becomes "JSON".
  st->option->transform(make_validator([choices](std::string& v) -> std::string {
    for (const auto& c : choices)
      if (iequals(c, v)) {
        v = c;
        return "";
      }
    std::vector<std::string> q;
    for (const auto& c : choices) q.push_back("'" + c + "'");
    // For choices a, b and c the message reads "'x' is not one of 'a', 'b' or 'c'.", and a single
    // choice gives "'x' is not 'a'.".
    std::string list = q.size() == 1 ? q[0] : join(std::vector<std::string>(q.begin(), q.end() - 1), ", ") + " or " + q.back();
    return "'" + v + "' is not " + (q.size() == 1 ? "" : "one of ") + list + ".";
  }));
  return Opt<std::string>(st);
}

Opt<std::string> Command::path(const std::string& names, OptionSpec spec, bool must_exist, bool dir_ok, bool file_ok) {
  // dir_ok false gives FILE, file_ok false gives DIRECTORY, and otherwise the metavar is PATH.
  std::string metavar = !dir_ok ? "FILE" : (!file_ok ? "DIRECTORY" : "PATH");
  auto st = add(names, spec, "path", metavar);
  st->option->check(make_validator([must_exist, dir_ok, file_ok](std::string& v) -> std::string {
    std::error_code ec;
    std::filesystem::path p(v);
    bool exists = std::filesystem::exists(p, ec);
    std::string kind = !dir_ok ? "File" : (!file_ok ? "Directory" : "Path");
    // A missing path passes unless must_exist is set. An error from exists counts as missing.
    if (!exists) return must_exist ? kind + " '" + v + "' does not exist." : "";
    // The wrong kind of entry is rejected only once the path is known to exist.
    if (!dir_ok && std::filesystem::is_directory(p, ec)) return kind + " '" + v + "' is a directory.";
    if (!file_ok && std::filesystem::is_regular_file(p, ec)) return kind + " '" + v + "' is a file.";
    return "";
  }));
  return Opt<std::string>(st);
}

Opt<bool> Command::flag(const std::string& names, OptionSpec spec) {
  auto st = std::make_shared<OptionState>();
  st->is_flag = true;
  st->type_name = "boolean";
  NameSet ns = parse_names(names);
  // Only the default texts "true" and "True" turn the flag on; any other default text means off.
  if (spec.default_value) st->default_flag = (*spec.default_value == "true" || *spec.default_value == "True");
  // Flags write straight into flag_value and skip add, so they get no validator, no required
  // setting and no default_str.
  CLI::Option* opt = app_->add_flag(cli_name_list(ns), st->flag_value, spec.help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!spec.envvar.empty()) opt->envname(spec.envvar);
  if (spec.hidden) opt->group("");
  st->option = opt;
  ParamInfo info;
  info.shown = ns.shown;
  info.off = ns.off;
  info.help = spec.help;
  info.show_default = spec.show_default;
  param_info()[st.get()] = info;
  params_.push_back(st);
  return Opt<bool>(st);
}

Opt<std::string> Command::multiple(const std::string& names, OptionSpec spec) {
  auto st = add(names, spec, "text", "TEXT");
  // Every repeated occurrence is kept, and all() returns them in order.
  st->option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return Opt<std::string>(st);
}

Opt<std::string> Command::argument(const std::string& name, OptionSpec spec, int nargs) {
  auto st = add(name, spec, "text", to_upper(name));
  // A negative nargs lets the argument take any number of words, and at least one when it is
  // required.
  if (nargs < 0) {
    st->option->expected(0, CLI::detail::expected_max_vector_size);
    st->option->allow_extra_args(true);
    st->option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (spec.required) st->option->expected(1, CLI::detail::expected_max_vector_size);
  }
  // add stores its own copy of ParamInfo, so the nargs value is written into the stored entry.
  param_info()[st.get()].nargs = nargs;
  return Opt<std::string>(st);
}

// ---------------------------------------------------------------- groups

CommandGroup::CommandGroup(CLI::App* app, Command* parent) : Command(app, parent) {
  // A group accepts at most one subcommand, and CLI11 is not told to require one.
  app->require_subcommand(0, 1);
}

Command& CommandGroup::add_command(CommandSpec spec) {
  const std::string& cmd_name = spec.name;
  if (cmd_name.empty()) throw ValueError("Command has no name.");
  CLI::App* sub = app_->add_subcommand(cmd_name, spec.help);
  sub->set_help_flag("--help", "Show this message and exit.");
  if (spec.hidden) sub->group("");
  for (const auto& a : spec.aliases) sub->alias(a);
  std::unique_ptr<Command> node;
  if (spec.is_group) node = std::make_unique<CommandGroup>(sub, this);
  else node = std::make_unique<Command>(sub, this);
  Command& ref = *node;
  commands_[cmd_name] = std::move(node);
  order_.push_back(cmd_name);
  if (!spec.needs_config) without_config_.push_back(cmd_name);
  if (!spec.aliases.empty()) {
    for (const auto& a : spec.aliases) alias_to_name_[a] = cmd_name;
    aliases_[cmd_name] = std::move(spec.aliases);
  }
  if (spec.build) {
    // A lazy builder runs on the first ensure_built for that name; otherwise the command is built
    // right away with its node.
    if (spec.lazy) pending_[cmd_name] = std::move(spec.build);
    else spec.build(ref);
  }
  return ref;
}

Command& CommandGroup::command(const std::string& name, const std::string& help, const std::vector<std::string>& aliases, bool hidden) {
  return add_command({.name = name, .help = help, .aliases = aliases, .hidden = hidden});
}

CommandGroup& CommandGroup::group(const std::string& name, const std::string& help, const std::vector<std::string>& aliases, bool hidden) {
  // add_command creates a CommandGroup when is_group is set, and this downcast relies on that.
  return static_cast<CommandGroup&>(add_command({.name = name, .help = help, .aliases = aliases, .is_group = true, .hidden = hidden}));
}

std::string CommandGroup::resolve_alias(const std::string& name) const {
  auto it = alias_to_name_.find(name);
  return it == alias_to_name_.end() ? name : it->second;
}

Command* CommandGroup::get_command(const std::string& name) const {
  // Aliases are resolved first, so a lookup by alias returns the same node as a lookup by name. An
  // unknown name gives nullptr.
  auto it = commands_.find(resolve_alias(name));
  return it == commands_.end() ? nullptr : it->second.get();
}

std::vector<std::string> CommandGroup::list_commands() const {
  std::vector<std::string> names;
  for (const auto& [n, c] : commands_) names.push_back(n);
  return names;  // std::map keeps them sorted
}

void CommandGroup::ensure_built(const std::string& requested) {
  // A copy: callers may pass the key of the very node erased below.
  const std::string name = requested;
  auto it = pending_.find(name);
  if (it == pending_.end()) return;
  // The builder is moved out and erased before it runs, so a builder that calls ensure_built for
  // the same name finds nothing pending and does not recurse.
  auto builder = std::move(it->second);
  pending_.erase(it);
  builder(*commands_.at(name));
}

void CommandGroup::ensure_all_built() {
  while (!pending_.empty()) {
    // The first key is taken afresh each round instead of iterating, so the loop stays valid while
    // entries are erased. Child groups are then built recursively.
    std::string next = pending_.begin()->first;
    ensure_built(next);
  }
  for (auto& [n, c] : commands_)
    if (c->is_group()) static_cast<CommandGroup*>(c.get())->ensure_all_built();
}

namespace {

// First sentence of the help, cut at a word boundary to fit `limit`.
std::string short_help(const std::string& help, size_t limit) {
  // Only the first paragraph counts. Its line breaks become spaces, and it is cut after the first
  // ". ". For example, with limit 20, "Deploy an element to the realm" keeps "Deploy an element"
  // (17 + 3 fits), drops "to" (20 + 3 does not), and returns "Deploy an element...".
  std::string text = help.substr(0, help.find("\n\n"));
  for (auto& c : text)
    if (c == '\n') c = ' ';
  text = trim(text);
  if (auto dot = text.find(". "); dot != std::string::npos) text = text.substr(0, dot + 1);
  if (display_width(text) <= limit) return text;
  std::string out;
  for (const auto& word : split(text, ' ')) {
    if (word.empty()) continue;
    std::string next = out.empty() ? word : out + " " + word;
    if (display_width(next) + 3 > limit) break;
    out = next;
  }
  return out + "...";
}

std::vector<std::string> wrap_words(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  for (const auto& para : split(text, '\n')) {
    std::string line;
    for (const auto& word : split(para, ' ')) {
      if (word.empty()) continue;
      // Each newline starts a new paragraph, and an empty paragraph yields an empty line. A single
      // word wider than width is kept whole on its own line.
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

int help_width() {
  const char* c = std::getenv("COLUMNS");
  // COLUMNS is read as an integer, and unset, empty or non-positive means 80. The result is that
  // width minus 2, capped at 78 and at least 50, so COLUMNS=40 gives 50.
  int term = c && *c ? std::atoi(c) : 80;
  if (term <= 0) term = 80;
  return std::max(std::min(term, 80) - 2, 50);
}

// Two-column definition list, first column at most 30 wide.
std::string definition_list(const std::vector<std::pair<std::string, std::string>>& rows, int width) {
  size_t first = 0;
  for (const auto& [a, b] : rows) first = std::max(first, display_width(a));
  // The first column is capped at 30. Longer labels get their own line, and their text starts on
  // the next line, indented past the column.
  first = std::min<size_t>(first, 30);
  std::string out;
  size_t indent = 2;
  // The text column gets what is left after the indent and a two-space gap, and at least 10. With
  // width 78 and first 20 it is 78-20-2-2=54.
  size_t text_width = std::max<int>(static_cast<int>(width - first - 2 - indent), 10);
  for (const auto& [a, b] : rows) {
    out += std::string(indent, ' ') + a;
    // A row without text prints its label alone.
    if (b.empty()) {
      out += "\n";
      continue;
    }
    if (display_width(a) <= first) {
      out += std::string(first - display_width(a) + 2, ' ');
    } else {
      out += "\n" + std::string(indent + first + 2, ' ');
    }
    auto lines = wrap_words(b, text_width);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += std::string(indent + first + 2, ' ');
      out += lines[i] + "\n";
    }
  }
  return out;
}

}  // namespace

std::string CommandGroup::format_commands(int width) const {
  size_t longest = 0;
  for (const auto& [n, c] : commands_) longest = std::max(longest, n.size());
  // This is the room left for the one-line help after the longest name and six columns of padding,
  // or 10 when the width is too small.
  size_t limit = width > static_cast<int>(6 + longest) ? width - 6 - longest : 10;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& name : list_commands()) {
    Command* cmd = get_command(name);
    if (!cmd || cmd->hidden()) continue;
    std::string shown = name;
    auto it = aliases_.find(name);
    // Aliases are shown sorted and in parentheses after the name, for example "deploy (d,dep)".
    if (it != aliases_.end() && !it->second.empty()) {
      auto sorted = it->second;
      std::sort(sorted.begin(), sorted.end());
      shown += " (" + join(sorted, ",") + ")";
    }
    rows.emplace_back(shown, short_help(cmd->help(), limit));
  }
  if (rows.empty()) return "";
  return "Commands:\n" + definition_list(rows, width);
}

std::string Invocation::command_path() const { return join(path_, " "); }

std::shared_ptr<CollectionBaseClient> Invocation::api() const {
  // Each call invokes the factory anew with the invocation's auth data.
  if (!api_factory_) throw ZandrelException("no platform client for this invocation");
  return api_factory_(obj_.auth_data);
}

std::string format_usage(const Command& cmd, const std::string& command_path) {
  std::string usage = "Usage: " + command_path + " [OPTIONS]";
  for (const auto& p : cmd.params()) {
    const auto& info = param_info()[p.get()];
    // Only positional parameters appear in usage, in registration order. Optional ones are
    // bracketed, and a variadic one gets "..." after its upper-case name.
    if (!info.positional) continue;
    std::string name = to_upper(info.shown[0]);
    if (info.nargs < 0) name += "...";
    bool required = p->option->get_required();
    usage += " " + (required ? name : "[" + name + "]");
  }
  if (cmd.is_group()) usage += " COMMAND [ARGS]...";
  return usage;
}

std::string format_help(const Command& cmd, const std::string& command_path) {
  int width = help_width();
  std::string out = format_usage(cmd, command_path) + "\n";
  if (!cmd.help().empty()) {
    out += "\n";
    // The help text is wrapped to width minus 2 and indented two spaces, and the blank lines
    // between paragraphs are kept.
    for (const auto& line : wrap_words(cmd.help(), width - 2)) out += line.empty() ? "\n" : "  " + line + "\n";
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& p : cmd.params()) {
    const auto& info = param_info()[p.get()];
    // Positional arguments and hidden options, meaning those with an empty group, are left out of
    // the Options list.
    if (info.positional || p->option->get_group().empty()) continue;
    std::string names = join(info.shown, ", ");
    if (!info.metavar.empty() && !p->is_flag) names += " " + info.metavar;
    if (!info.off.empty()) names += " / " + join(info.off, ", ");
    std::string text = info.help;
    std::vector<std::string> extra;
    if (info.show_default) {
      // The default is shown only when the flag has one. An on/off flag shows the name that
      // selects its default, the last on name or the last off name; a plain flag shows True or
      // False.
      if (p->is_flag && p->default_flag) extra.push_back("default: " + std::string(*p->default_flag ? (info.off.empty() ? "True" : info.shown.back()) : (info.off.empty() ? "False" : info.off.back())));
      else if (p->default_value) extra.push_back("default: " + *p->default_value);
    }
    if (p->option->get_required()) extra.push_back("required");
    if (!extra.empty()) text += (text.empty() ? "[" : "  [") + join(extra, "; ") + "]";
    rows.emplace_back(names, text);
  }
  // --help is always listed last, after the command's own options.
  rows.emplace_back("--help", "Show this message and exit.");
  out += "\nOptions:\n" + definition_list(rows, width);
  if (cmd.is_group()) {
    std::string commands = static_cast<const CommandGroup&>(cmd).format_commands(width);
    if (!commands.empty()) out += "\n" + commands;
  }
  // The epilog, if any, follows the command list after a blank line.
  if (const std::string& epilog = help_epilog(cmd); !epilog.empty()) out += "\n" + epilog + "\n";
  return out;
}

namespace {
std::map<const Command*, std::string>& epilogs() {
  static std::map<const Command*, std::string> m;
  return m;
}
}  // namespace

void set_help_epilog(const Command& cmd, std::string text) { epilogs()[&cmd] = std::move(text); }

const std::string& help_epilog(const Command& cmd) {
  static const std::string none;
  auto it = epilogs().find(&cmd);
  // A command without an epilog gets a reference to a static empty string, so the returned
  // reference stays valid.
  return it == epilogs().end() ? none : it->second;
}

// Accessors for the reference writer.
std::vector<std::string> param_shown_names(const OptionState& st) {
  // operator[] inserts an empty record for a state that was never registered, so its name list
  // comes back empty instead of failing.
  auto& info = param_info()[&st];
  auto names = info.shown;
  // On names come first, then off names.
  names.insert(names.end(), info.off.begin(), info.off.end());
  return names;
}
std::string param_help(const OptionState& st) { return param_info()[&st].help; }
bool param_is_positional(const OptionState& st) { return param_info()[&st].positional; }

}  // namespace zandrel
