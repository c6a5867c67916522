// The command tree: groups with aliases, typed options and handlers, on top
// of the command-line parser. Families register their commands through
// these types only.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zandrel {

class Invocation;
using Handler = std::function<void(Invocation&)>;
struct Io;
class CollectionBaseClient;
class DryRun;
// Makes the platform client for the invocation's credentials.
using ApiClientFactory = std::function<std::shared_ptr<CollectionBaseClient>(const AuthData&)>;

// How one option is declared. Texts are the help shown to users.
struct OptionSpec {
  std::string help;
  std::optional<std::string> default_value;  // in text form
  bool show_default = false;
  std::string envvar;                        // fallback environment variable
  bool required = false;
  bool hidden = false;
  std::string metavar;                       // overrides the type's metavar
  // Names shell completion offers for the value: "realm" or "context" (from
  // the configuration file), or a collection path of the realm (its
  // records' names, or their UUIDs for a UUID option).
  std::string complete;
};

// Storage of one parsed option or argument, shared by the parser and the
// handler that reads it.
// How help and the command reference show one option or argument.
struct ShownParam {
  std::vector<std::string> names;      // "-o", "--output" (or the argument's name)
  std::vector<std::string> off_names;  // a flag's off form: "--no-check"
  std::string metavar;
  std::string help;
  bool show_default = false;
  bool positional = false;
  int nargs = 1;
};

struct OptionState {
  ShownParam shown;
  std::vector<std::string> raw;  // values as typed, in order
  bool flag_value = false;
  bool is_flag = false;
  bool required = false;
  std::optional<std::string> default_value;
  std::optional<bool> default_flag;
  CLI::Option* option = nullptr;
  std::string type_name;  // "text", "integer", "float", "uuid", "choice", "path", "boolean"
  std::vector<std::string> choices;
  // Beginnings a value may also have, followed by free text ("template=").
  std::vector<std::string> value_prefixes;
  std::string complete;  // see OptionSpec
  std::function<std::string(const std::string&)> convert;  // normalises a typed value
  bool given() const;     // on the command line or from its environment variable
};

// A typed view of an option's value.
template <typename T>
class Opt {
public:
  Opt() = default;
  explicit Opt(std::shared_ptr<OptionState> s) : s_(std::move(s)) {}
  bool given() const { return s_->given(); }
  std::optional<T> get() const;
  T value_or(T fallback) const {
    auto v = get();
    return v ? *v : fallback;
  }
  // Every value of a repeatable option.
  std::vector<T> all() const;
  const OptionState& state() const { return *s_; }

private:
  std::shared_ptr<OptionState> s_;
};

class CommandGroup;

// A command or group node of the tree.
class Command {
public:
  Command(CLI::App* app, Command* parent);
  virtual ~Command() = default;

  CLI::App* app() const { return app_; }
  Command* parent() const { return parent_; }
  std::string name() const;
  std::string help() const;
  bool hidden() const;

  // Options. Names as "-o,--output"; flags may name an off form:
  // "--check-updates/--no-check-updates".
  Opt<std::string> text(const std::string& names, OptionSpec spec = {});
  Opt<long long> integer(const std::string& names, OptionSpec spec = {}, std::optional<long long> min = {},
                         std::optional<long long> max = {});
  Opt<double> number(const std::string& names, OptionSpec spec = {});
  Opt<std::string> uuid(const std::string& names, OptionSpec spec = {});
  Opt<std::string> choice(const std::string& names, std::vector<std::string> choices, OptionSpec spec = {});
  // A choice that also takes any value beginning with one of `prefixes`
  // (matched exactly, the rest kept as typed): "-o template=...".
  Opt<std::string> choice_or_prefixed(const std::string& names, std::vector<std::string> choices,
                                      std::vector<std::string> prefixes, OptionSpec spec = {});
  Opt<std::string> path(const std::string& names, OptionSpec spec = {}, bool must_exist = false, bool dir_ok = true,
                        bool file_ok = true);
  Opt<bool> flag(const std::string& names, OptionSpec spec = {});
  Opt<std::string> multiple(const std::string& names, OptionSpec spec = {});
  // Positional arguments, in declaration order. `nargs` -1 takes all the rest.
  Opt<std::string> argument(const std::string& name, OptionSpec spec = {}, int nargs = 1);

  void handler(Handler h) { handler_ = std::move(h); }
  const Handler& get_handler() const { return handler_; }

  // Options and arguments in declaration order (for help and reference).
  const std::vector<std::shared_ptr<OptionState>>& params() const { return params_; }
  virtual bool is_group() const { return false; }

  // Text shown at the end of the help, after a blank line ("" for none).
  const std::string& epilog() const { return epilog_; }
  void set_epilog(std::string text) { epilog_ = std::move(text); }

protected:
  std::shared_ptr<OptionState> add(const std::string& names, OptionSpec spec, const std::string& type_name,
                                    const std::string& metavar);
  CLI::App* app_;
  Command* parent_;
  Handler handler_;
  std::vector<std::shared_ptr<OptionState>> params_;
  std::string epilog_;
};

// Builds the body of a command (options, handler, subcommands) into a node.
using CommandBuilder = std::function<void(Command&)>;
using GroupBuilder = std::function<void(CommandGroup&)>;

// How a command or group is registered. A family declares its top-level
// commands with one of these each, e.g.
//   root.add_command({.name = "iam", .help = "...", .is_group = true, .lazy = true, .build = build_iam});
struct CommandSpec {
  std::string name;
  std::string help;
  std::vector<std::string> aliases;
  bool is_group = false;
  bool hidden = false;
  // Built only when the command is invoked (or the whole tree is walked).
  bool lazy = false;
  // False for commands that work without a configuration file: a missing
  // file is then not announced.
  bool needs_config = true;
  // Options, handler and subcommands; may be empty.
  CommandBuilder build;
};

// A group of commands with aliases.
class CommandGroup : public Command {
public:
  CommandGroup(CLI::App* app, Command* parent);
  bool is_group() const override { return true; }

  // Declaring forms: a leaf command or a nested group, with aliases.
  Command& command(const std::string& name, const std::string& help, const std::vector<std::string>& aliases = {},
                   bool hidden = false);
  CommandGroup& group(const std::string& name, const std::string& help, const std::vector<std::string>& aliases = {},
                      bool hidden = false);
  // Registers a command or group. Its body is built at once unless
  // `spec.lazy`, when it is built only if the command is invoked.
  Command& add_command(CommandSpec spec);
  // Names of the direct subcommands registered with `needs_config` off.
  const std::vector<std::string>& names_without_config() const { return without_config_; }

  std::string resolve_alias(const std::string& name) const;
  Command* get_command(const std::string& name) const;
  // The "Commands" help section, or "" when no visible command remains.
  std::string format_commands(int width) const;
  // Subcommand names in listing order (sorted by name).
  std::vector<std::string> list_commands() const;
  // Subcommands in registration order.
  const std::vector<std::string>& registration_order() const { return order_; }
  // Builds the body of a lazily registered command now.
  void ensure_built(const std::string& name);
  void ensure_all_built();

  const std::map<std::string, std::vector<std::string>>& aliases() const { return aliases_; }

private:
  std::map<std::string, std::vector<std::string>> aliases_;  // command name -> aliases
  std::map<std::string, std::string> alias_to_name_;
  std::map<std::string, std::unique_ptr<Command>> commands_;
  std::map<std::string, std::function<void(Command&)>> pending_;
  std::vector<std::string> order_;
  std::vector<std::string> without_config_;
};

// One run of the program: the chosen command, the context object, the
// standard streams and the platform client.
class Invocation {
public:
  ContextObject& obj() { return obj_; }
  Io& io() { return *io_; }
  // A platform client for the invocation's credentials (each call makes
  // one; no request is sent yet).
  std::shared_ptr<CollectionBaseClient> api() const;
  Command& command() { return *command_; }
  // The dry run of this invocation (`--dry-run`), or nullptr.
  DryRun* dry_run() const { return dry_run_.get(); }
  // Names from the root to the chosen command ("zandrel", "iam", "users", "list").
  const std::vector<std::string>& path() const { return path_; }
  std::string command_path() const;

  ContextObject obj_;
  Command* command_ = nullptr;
  std::vector<std::string> path_;
  Io* io_ = nullptr;
  ApiClientFactory api_factory_;
  std::shared_ptr<DryRun> dry_run_;
};

// What help shows of one parameter, for the command reference.
std::vector<std::string> param_shown_names(const OptionState& st);
std::string param_help(const OptionState& st);
// "[env var: NAME; default: VALUE; required]" as far as each applies, else "".
std::string param_notes(const OptionState& st);
// An option as help shows it: its names, value name and "off" names
// ("-w, --wait INTEGER / --no-wait").
std::string shown_option_names(const OptionState& st);
bool param_is_positional(const OptionState& st);
bool param_is_hidden(const OptionState& st);

// Help text of a node: usage, description, options, commands.
std::string format_help(const Command& cmd, const std::string& command_path);
// "Usage: {path} [OPTIONS] ..." line.
std::string format_usage(const Command& cmd, const std::string& command_path);

// The root group of the running invocation (for commands that walk the
// tree, such as the reference writer); the root command sets it.
CommandGroup& root_group();
void set_root_group(CommandGroup* root);

}  // namespace zandrel
