// Declaring options and arguments on a command, and reading their values.
#include "cli/command.hpp"
#include "cli/help_epilog.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>

#include "utils/errors.hpp"
#include "utils/text.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

// True only when the parser has counted at least one occurrence of the option.
bool OptionState::given() const { return option && option->count() > 0; }

template <>
std::optional<std::string> Opt<std::string>::get() const {
  // Flags hold no text. The last given value wins, and it is not passed through convert. Only the
  // default is converted, and only when a converter is set.
  if (s_->is_flag) return std::nullopt;
  if (!s_->raw.empty()) return s_->raw.back();
  if (s_->default_value) return s_->convert ? s_->convert(*s_->default_value) : *s_->default_value;
  return std::nullopt;
}

template <>
std::vector<std::string> Opt<std::string>::all() const {
  // Every given value in order, else the default as a one-element list, else an empty list.
  if (!s_->raw.empty()) return s_->raw;
  if (s_->default_value) return {*s_->default_value};
  return {};
}

template <>
std::optional<long long> Opt<long long>::get() const {
  std::optional<std::string> text;
  if (!s_->raw.empty()) text = s_->raw.back();
  else if (s_->default_value) text = s_->default_value;
  if (!text) return std::nullopt;
  // The last given text wins over the default, as for text options, and is converted with
  // std::stoll.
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
  // When the flag is given, this is the parsed value: true for an on name, false for a "!" off
  // name. Otherwise it is the declared default, or false.
  if (s_->given()) return s_->flag_value;
  return s_->default_flag.value_or(false);
}

namespace {

// The three name lists parsed from one names string. Only `cli` is handed to the parser.
struct NameSet {
  std::vector<std::string> cli;      // names the parser knows
  std::vector<std::string> shown;    // names as help shows them
  std::vector<std::string> off;      // the off form of an on/off pair
};

// "-o,--output" / "--check-updates/--no-check-updates" / "-vvv,--verbose".
NameSet parse_names(const std::string& names) {
  NameSet ns;
  std::string on = names, off;
  // For example, "--check-updates/--no-check-updates" gives shown and cli {"--check-updates"} and
  // off {"--no-check-updates"}. "-vvv,--verbose" shows both names but gives the parser only
  // "--verbose".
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
  // Off names get a leading "!", which is CLI11's syntax for a flag name that sets false. For
  // example: "--check-updates,!--no-check-updates".
  for (auto& o : ns.off) parts.push_back("!" + o);
  return join(parts, ",");
}

// Click-like "Invalid value" checks are run as parser validators; the
// message is completed by the error frame with the option's name.
CLI::Validator make_validator(std::function<std::string(std::string&)> fn, const std::string& desc = "") {
  // CLI11 treats an empty returned string as success and any other string as the error message.
  return CLI::Validator(std::move(fn), desc, "");
}

}  // namespace

Command::Command(CLI::App* app, Command* parent) : app_(app), parent_(parent) {}

std::string Command::name() const { return app_->get_name(); }
std::string Command::help() const { return app_->get_description(); }
bool Command::hidden() const { return app_->get_group().empty(); }

std::shared_ptr<OptionState> Command::add(const std::string& names, OptionSpec spec, const std::string& type_name,
                                          const std::string& metavar) {
  auto st = std::make_shared<OptionState>();
  st->type_name = type_name;
  st->default_value = spec.default_value;
  st->complete = spec.complete;
  NameSet ns = parse_names(names);
  // A names string that does not start with '-' declares a positional argument. It is passed to
  // the parser as written.
  bool positional = !names.empty() && names[0] != '-';
  CLI::Option* opt = app_->add_option(positional ? names : cli_name_list(ns), st->raw, spec.help);
  // Each occurrence takes exactly one value.
  opt->expected(1);
  // Values are stored in a vector, which makes the parser let an option or
  // argument swallow the words after it ("-e a b", two arguments "k v").
  opt->allow_extra_args(false);
  // When the option is repeated, only its last value is kept.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!spec.envvar.empty()) opt->envname(spec.envvar);
  if (spec.required) opt->required();
  st->required = spec.required;
  // The empty group is the hidden mark that Command::hidden and param_is_hidden test.
  if (spec.hidden) opt->group("");
  // This only gives the parser its default text. Opt::get applies the default itself from
  // default_value, and raw stays empty.
  if (spec.default_value) opt->default_str(*spec.default_value);
  st->option = opt;
  // A positional argument is shown under its whole names string.
  st->shown.names = positional ? std::vector<std::string>{names} : ns.shown;
  st->shown.metavar = spec.metavar.empty() ? metavar : spec.metavar;
  st->shown.help = spec.help;
  st->shown.show_default = spec.show_default;
  st->shown.positional = positional;
  params_.push_back(st);
  return st;
}

Opt<std::string> Command::text(const std::string& names, OptionSpec spec) { return Opt<std::string>(add(names, spec, "text", "TEXT")); }

Opt<long long> Command::integer(const std::string& names, OptionSpec spec, std::optional<long long> min, std::optional<long long> max) {
  auto st = add(names, spec, "integer", "INTEGER");
  // The whole text must parse. "12x" fails because pos stops at 2. "abc" and values too large for
  // long long throw, and both are caught as logic_error. With min 1 and max 10, "0" gives "0 is
  // not in the range 1<=x<=10.".
  st->option->check(make_validator([min, max](std::string& v) -> std::string {
    long long x;
    try {
      size_t pos;
      x = std::stoll(v, &pos);
      if (pos != v.size()) throw std::invalid_argument(v);
    } catch (const std::logic_error&) {
      return "'" + v + "' is not a valid integer.";
    }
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
  // As for integers, trailing text or an unparsable value gives the "not a valid float" message.
  st->option->check(make_validator([](std::string& v) -> std::string {
    try {
      size_t pos;
      std::stod(v, &pos);
      if (pos != v.size()) throw std::invalid_argument(v);
    } catch (const std::logic_error&) {
      return "'" + v + "' is not a valid float.";
    }
    return "";
  }));
  return Opt<double>(st);
}

Opt<std::string> Command::uuid(const std::string& names, OptionSpec spec) {
  auto st = add(names, spec, "uuid", "UUID");
  // transform rather than check, so the canonical UUID text replaces what the user typed in raw.
  st->option->transform(make_validator([](std::string& v) -> std::string {
    auto canon = canonical_uuid(v);
    if (!canon) return "'" + v + "' is not a valid UUID.";
    v = *canon;
    return "";
  }));
  return Opt<std::string>(st);
}

Opt<std::string> Command::choice(const std::string& names, std::vector<std::string> choices, OptionSpec spec) {
  return choice_or_prefixed(names, std::move(choices), {}, std::move(spec));
}

Opt<std::string> Command::choice_or_prefixed(const std::string& names, std::vector<std::string> choices,
                                            std::vector<std::string> prefixes, OptionSpec spec) {
  auto st = add(names, spec, "choice", "[" + join(choices, "|") + "]");
  st->choices = choices;
  st->value_prefixes = prefixes;
  // A value starting with any prefix passes unchanged. Otherwise it is matched case-insensitively
  // and replaced by the declared spelling. With choices a and b and prefix "x:", "c" gives "'c' is
  // not one of 'a', 'b' or 'x:...'.".
  st->option->transform(make_validator([choices, prefixes](std::string& v) -> std::string {
    for (const auto& p : prefixes)
      if (v.rfind(p, 0) == 0) return "";
    for (const auto& c : choices)
      if (iequals(c, v)) {
        v = c;
        return "";
      }
    std::vector<std::string> q;
    for (const auto& c : choices) q.push_back("'" + c + "'");
    for (const auto& p : prefixes) q.push_back("'" + p + "...'");
    std::string list = q.size() == 1 ? q[0] : join(std::vector<std::string>(q.begin(), q.end() - 1), ", ") + " or " + q.back();
    return "'" + v + "' is not " + (q.size() == 1 ? "" : "one of ") + list + ".";
  }));
  return Opt<std::string>(st);
}

Opt<std::string> Command::path(const std::string& names, OptionSpec spec, bool must_exist, bool dir_ok, bool file_ok) {
  // FILE when directories are refused, DIRECTORY when files are refused, otherwise PATH.
  std::string metavar = !dir_ok ? "FILE" : (!file_ok ? "DIRECTORY" : "PATH");
  auto st = add(names, spec, "path", metavar);
  st->option->check(make_validator([must_exist, dir_ok, file_ok](std::string& v) -> std::string {
    std::error_code ec;
    std::filesystem::path p(v);
    // The error_code overloads make filesystem errors return false instead of throwing, so a path
    // that cannot be examined counts as missing.
    bool exists = std::filesystem::exists(p, ec);
    std::string kind = !dir_ok ? "File" : (!file_ok ? "Directory" : "Path");
    if (!exists) return must_exist ? kind + " '" + v + "' does not exist." : "";
    // The kind is checked only for paths that exist, and only directories or regular files are
    // refused. Other kinds of entries pass.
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
  // Only "true" or "True" make the default true. Any other text gives false.
  if (spec.default_value) st->default_flag = (*spec.default_value == "true" || *spec.default_value == "True");
  // The flag is bound to flag_value, not raw, so Opt<std::string>::get returns nothing for it.
  CLI::Option* opt = app_->add_flag(cli_name_list(ns), st->flag_value, spec.help);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!spec.envvar.empty()) opt->envname(spec.envvar);
  if (spec.hidden) opt->group("");
  st->option = opt;
  // Flags are never positional and have no metavar.
  st->shown = ShownParam{.names = ns.shown, .off_names = ns.off, .help = spec.help, .show_default = spec.show_default};
  params_.push_back(st);
  return Opt<bool>(st);
}

Opt<std::string> Command::multiple(const std::string& names, OptionSpec spec) {
  auto st = add(names, spec, "text", "TEXT");
  // TakeAll replaces the TakeLast set by add, so raw keeps every occurrence in order for all().
  st->option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return Opt<std::string>(st);
}

Opt<std::string> Command::argument(const std::string& name, OptionSpec spec, int nargs) {
  auto st = add(name, spec, "text", to_upper(name));
  if (nargs < 0) {
    // nargs < 0 lets the argument collect any number of the remaining words. This overrides the
    // single value and the extra-args refusal set by add. Marking the argument required raises the
    // minimum to one.
    st->option->expected(0, CLI::detail::expected_max_vector_size);
    st->option->allow_extra_args(true);
    st->option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (spec.required) st->option->expected(1, CLI::detail::expected_max_vector_size);
  }
  // Kept so that format_usage appends "..." to the argument's name.
  st->shown.nargs = nargs;
  return Opt<std::string>(st);
}

}  // namespace zandrel
