/*
 * Runs one invocation of the program. run_main sets up the process, calls run_app and then checks
 * that standard output was written. run_app calls run and turns each escaping exception into one
 * message and an exit status. run declares the root options and commands on a CLI11 app, rewrites
 * and parses the arguments, resolves configuration, realm, context and credentials into a
 * ContextObject, and calls the chosen command's handler through an Invocation. usage_message or
 * extras_message words each parse failure and usage_error prints it; deepest_path and node_for
 * find the command that was being parsed.
 */
#include "app/app.hpp"
#include "clients/http.hpp"
#include "commands/registry.hpp"
#include "clients/http_errors.hpp"
#include "cli/help_epilog.hpp"
#include "cli/complete.hpp"
#include "app/domain_errors.hpp"
#include "cli/suggest.hpp"
#include "cli/text_params.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>

#include "utils/errors.hpp"
#include "cli/release_check.hpp"
#include "clients/last_answer.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "output/console.hpp"
#include "output/dry_run.hpp"
#include "output/prompt.hpp"
#include "settings/config.hpp"
#include "settings/final_values.hpp"
#include "utils/interrupt.hpp"
#include "utils/json_read.hpp"
#include "utils/log.hpp"
#include "utils/safe_text.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

std::shared_ptr<CollectionBaseClient> default_api_client(const AuthData& auth) { return get_user_api_client(auth); }

namespace {

// Handles to the root options. They hold values only after app.parse, and given() tells a typed
// value from a default.
struct GlobalOptions {
  Opt<std::string> config, endpoint, ecosystem_endpoint, user, login, password, access_token, refresh_token, realm,
      context, project_id, developer_key_path, otp_code;
  Opt<bool> verbose, silent, check_updates, dry_run;
  Opt<double> ttl, refresh_ttl;
};

// Must run before parsing. Any option added here that takes a value must also be listed in
// valued_root_options, or scan_root_args takes its value for the command name.
GlobalOptions declare_globals(CommandGroup& root) {
  GlobalOptions g;
  std::string default_cfg = default_config_path();
  g.config = root.path("--config", {.help = "Path to YAML config file", .default_value = default_cfg, .show_default = true},
                       false, false, true);
  g.endpoint = root.text("-e,--endpoint", {.help = "Zandrel API endpoint", .default_value = DEFAULT_ENDPOINT, .show_default = true});
  g.ecosystem_endpoint = root.text("--ecosystem-endpoint", {.help = "Zandrel ecosystem API endpoint"});
  g.user = root.text("-u,--user", {.help = "Client user name"});
  g.login = root.text("-l,--login", {.help = "Client login"});
  g.password = root.text("-p,--password", {.help = "Password for the client user"});
  g.access_token = root.text("-a,--access-token", {.help = "access token for the client user"});
  g.refresh_token = root.text("--refresh-token", {.help = "refresh token for the client user"});
  g.realm = root.text("-r,--realm", {.help = "Name of the realm", .complete = "realm"});
  g.context = root.text("-c,--context", {.help = "Name of the context", .complete = "context"});
  g.project_id = root.uuid("-P,--project-id", {.help = "Project ID for the client user", .complete = PROJECT_COLLECTION});
  g.verbose = root.flag("-vvv,--verbose", {.help = "Verbose logs"});
  g.developer_key_path = root.text("-i,--developer-key-path", {.help = "Path to developer public key"});
  g.silent = root.flag("-s,--silent", {.help = "Do not print messages, warnings or errors"});
  g.otp_code = root.text("--otp-code", {.help = "OTP code for two-factor authentication"});
  g.ttl = root.number("--ttl", {.help = "Time to live for the access token"});
  g.refresh_ttl = root.number("--refresh-ttl", {.help = "Time to live for the refresh token"});
  g.check_updates = root.flag("--check-updates/--no-check-updates", {.help = "Check for updates", .default_value = "false"});
  g.dry_run = root.flag("--dry-run", {.help = "Print the requests and writes a command would make instead of making them"});
  return g;
}

// Root options that take a value, for finding the command name in argv
// before parsing.
const std::set<std::string>& valued_root_options() {
  // Example: for 'zandrel -u alice iam users', '-u' is found here, so 'alice' is skipped and index
  // 2 ('iam') is the command. '--user=alice' needs no entry because scan_root_args steps over any
  // token holding '='.
  static const std::set<std::string> s = {"--config", "-e", "--endpoint", "--ecosystem-endpoint", "-u", "--user",
                                          "-l", "--login", "-p", "--password", "-a", "--access-token",
                                          "--refresh-token", "-r", "--realm", "-c", "--context", "-P",
                                          "--project-id", "-i", "--developer-key-path", "--otp-code", "--ttl",
                                          "--refresh-ttl"};
  return s;
}

// `--dry-run` may also follow the command's name: every one before a "--"
// becomes the root option. Returns whether there was one.
bool lift_dry_run(std::vector<std::string>& args) {
  // Only occurrences before '--' move, since later ones belong to the command. Example:
  // ['iam','users','--dry-run','list','--','--dry-run'] becomes
  // ['--dry-run','iam','users','list','--','--dry-run'], and several occurrences collapse to one
  // at the front.
  auto end = std::find(args.begin(), args.end(), "--");
  auto kept = std::remove(args.begin(), end, "--dry-run");
  if (kept == end) return false;
  args.erase(kept, end);
  args.insert(args.begin(), "--dry-run");
  return true;
}

// Rewrites "-vvv" among the root options and returns the index of the
// top-level command name (or -1).
int scan_root_args(std::vector<std::string>& args) {
  // Flags and '--name=value' tokens are stepped over, and a valued root option also consumes the
  // next token. The first non-option token, or a bare '-', is the command name. Example:
  // ['-vvv','-e','x','iam'] becomes ['--verbose','-e','x','iam'] and returns 3.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1 < args.size() ? static_cast<int>(i + 1) : -1;
    if (a == "-vvv") {
      args[i] = "--verbose";
      continue;
    }
    // "zandrel --version" is "zandrel version", as with most programs.
    if (a == "--version") {
      args[i] = "version";
      return static_cast<int>(i);
    }
    if (a.empty() || a[0] != '-' || a == "-") return static_cast<int>(i);
    if (a.find('=') != std::string::npos) continue;
    if (valued_root_options().count(a)) {
      ++i;
      continue;
    }
  }
  return -1;
}

// Follows the first parsed subcommand at each level. After parsing 'iam users add' it returns
// 'zandrel iam users add' and fills chain with the root app and the three apps below it.
std::string deepest_path(CLI::App& app, std::vector<CLI::App*>* chain = nullptr) {
  std::vector<std::string> names{"zandrel"};
  CLI::App* cur = &app;
  if (chain) chain->push_back(cur);
  while (true) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) break;
    cur = subs.front();
    names.push_back(cur->get_name());
    if (chain) chain->push_back(cur);
  }
  return join(names, " ");
}

// Skips chain[0], the root. Stops at the first non-group and returns it, and returns nullptr when
// a name has no registered command.
Command* node_for(const std::vector<CLI::App*>& chain) {
  Command* node = &root_group();
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!node->is_group()) break;
    node = static_cast<CommandGroup*>(node)->get_command(chain[i]->get_name());
    if (!node) break;
  }
  return node;
}

// Prints the usage, a hint and the message; returns the exit status.
int usage_error(const Io& io, const Command& cmd, const std::string& path, const std::string& message) {
  std::string text = format_usage(cmd, path) + "\nTry '" + path + " --help' for help.\n\nError: " + message + "\n";
  // Standard output is flushed first so that anything already printed appears before the error
  // when both streams share a terminal.
  std::fflush(io.out);
  std::fputs(text.c_str(), io.err);
  std::fflush(io.err);
  return 2;
}

void print(const Io& io, const std::string& text) {
  std::fputs(text.c_str(), io.out);
  std::fflush(io.out);
}

// CLI11's wording turned into the program's.
std::string usage_message(const CLI::ParseError& e) {
  std::string msg = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // Each branch picks apart the library's message text by its separators, and a message without
    // them is returned unchanged. Example: for a message ending in ': --foo bar', rest is '--foo
    // bar'; its first word starts with '-', so the result is 'No such option: --foo'.
    auto colon = msg.find(": ");
    std::string rest = colon == std::string::npos ? msg : msg.substr(colon + 2);
    auto extras = split(rest, ' ');
    if (!extras.empty() && !extras[0].empty() && extras[0][0] == '-') return "No such option: " + extras[0];
    return std::string("Got unexpected extra argument") + (extras.size() > 1 ? "s" : "") + " (" + rest + ")";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    // Example: '--name is required' gives "Missing option '--name'.", while a positional 'name is
    // required' gives "Missing argument 'NAME'.".
    auto pos = msg.find(" is required");
    if (pos != std::string::npos) {
      std::string name = msg.substr(0, pos);
      if (!name.empty() && name[0] == '-') return "Missing option '" + name + "'.";
      return "Missing argument '" + to_upper(name) + "'.";
    }
    return msg;
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e) || dynamic_cast<const CLI::ConversionError*>(&e)) {
    auto colon = msg.find(": ");
    if (colon != std::string::npos) return "Invalid value for '" + msg.substr(0, colon) + "': " + msg.substr(colon + 2);
    return msg;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    auto colon = msg.find(':');
    if (colon != std::string::npos) return "Option '" + msg.substr(0, colon) + "' requires an argument.";
  }
  return msg;
}

// What a typo may have meant: the visible commands and aliases of a group.
std::vector<std::string> command_names(const CommandGroup& group) {
  // Hidden commands and their aliases are left out, so a typo is never matched to a name the help
  // does not show.
  std::vector<std::string> names;
  for (const auto& name : group.list_commands()) {
    const Command* c = group.get_command(name);
    if (!c || c->hidden()) continue;
    names.push_back(name);
    auto it = group.aliases().find(name);
    if (it != group.aliases().end()) names.insert(names.end(), it->second.begin(), it->second.end());
  }
  return names;
}

// The options a command takes, in every spelling.
std::vector<std::string> option_names(const Command& cmd) {
  // '--help' is listed because every command accepts it. Positional parameters are skipped, and
  // flags contribute both their on and off spellings.
  std::vector<std::string> names{"--help"};
  for (const auto& st : cmd.params()) {
    if (st->shown.positional) continue;
    names.insert(names.end(), st->shown.names.begin(), st->shown.names.end());
    names.insert(names.end(), st->shown.off_names.begin(), st->shown.off_names.end());
  }
  return names;
}

// The second line of an unknown name's error, when a known one is near.
std::string did_you_mean(const std::string& typed, const std::vector<std::string>& known) {
  std::string closest = closest_match(typed, known);
  return closest.empty() ? std::string() : "\nDid you mean '" + closest + "'?";
}

std::string unknown_option(const std::string& typed, const Command* node) {
  // Only the name before '=' is matched, but the message repeats the whole token: '--endpont=x' is
  // compared as '--endpont'. Without '=', find returns npos and the whole token is used.
  std::string name = typed.substr(0, typed.find('='));
  return "No such option: " + typed + (node ? did_you_mean(name, option_names(*node)) : std::string());
}

// Left-over arguments, in the order given (the library's own message lists
// them backwards): below a group the first one is an unknown command.
std::optional<std::string> extras_message(const CLI::ParseError& e, const std::vector<CLI::App*>& chain,
                                          const Command* node) {
  if (!dynamic_cast<const CLI::ExtrasError*>(&e)) return std::nullopt;
  std::vector<std::string> extras;
  size_t owner = 0;  // the command whose own arguments they were
  // The first app in the chain, from the root down, that kept leftovers owns them, and owner ends
  // on its index.
  for (size_t i = 0; i < chain.size() && extras.empty(); ++i) {
    extras = chain[i]->remaining(false);
    owner = i;
  }
  if (extras.empty()) return std::nullopt;
  // An unknown option is matched against the options of the command that owned it, not against
  // those of the deepest command parsed.
  if (!extras[0].empty() && extras[0][0] == '-')
    return unknown_option(extras[0], node_for(std::vector<CLI::App*>(chain.begin(), chain.begin() + owner + 1)));
  if (node && node->is_group())
    return "No such command '" + extras[0] + "'." +
           did_you_mean(extras[0], command_names(static_cast<const CommandGroup&>(*node)));
  return std::string("Got unexpected extra argument") + (extras.size() > 1 ? "s" : "") + " (" + join(extras, " ") + ")";
}

// The command names below the root, from "zandrel iam users add".
std::vector<std::string> inv_path_names(const std::string& path) {
  auto names = split(path, ' ');
  if (!names.empty()) names.erase(names.begin());
  return names;
}

void dry_run_ended(const Io& io) {
  std::fflush(io.out);
  std::fputs("Dry run: the command stops here; its next step depends on the changes above.\n", io.err);
  std::fflush(io.err);
}

// The numbered steps run in order because each reads what earlier ones resolved: the realm needs
// the config, and the final values need the realm and context. Returns 0 after a command, help or
// a dry run, and 2 for parse errors; other failures escape to run_app.
int run(const std::vector<std::string>& argv_args, Services& services) {
  const Io& io = services.io;
  CLI::App app(ROOT_HELP, "zandrel");
  app.set_help_flag("--help", "Show this message and exit.");
  CommandGroup root(&app, nullptr);
  set_root_group(&root);
  GlobalOptions g = declare_globals(root);
  register_all_commands(root);

  std::vector<std::string> args = argv_args;
  // Shell-completion requests are answered on the untouched arguments, and they end the run before
  // any rewriting or parsing.
  if (answer_completion(root, args, io.out)) return 0;
  // Done before parsing so that a --dry-run typed after the command name reaches the root option.
  lift_dry_run(args);
  int cmd_index = scan_root_args(args);
  std::string top_name;
  if (cmd_index >= 0) {
    // An alias is resolved to its registered name. An unknown first word is reported with the
    // root's usage before the library parses anything.
    top_name = root.resolve_alias(args[cmd_index]);
    if (!root.get_command(top_name))
      return usage_error(io, root, "zandrel",
                         "No such command '" + args[cmd_index] + "'." + did_you_mean(args[cmd_index], command_names(root)));
    root.ensure_built(top_name);
  }

  // CLI11's vector overload of parse takes the arguments in reverse order, last argument first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help asked at any depth shows the deepest parsed command's help, falling back to the root
    // when the chain names no registered command.
    std::vector<CLI::App*> chain;
    std::string path = deepest_path(app, &chain);
    Command* node = node_for(chain);
    print(io, format_help(node ? *node : root, path));
    return 0;
  } catch (const CLI::ParseError& e) {
    std::vector<CLI::App*> chain;
    std::string path = deepest_path(app, &chain);
    Command* node = node_for(chain);
    return usage_error(io, node ? *node : root, path, extras_message(e, chain, node).value_or(usage_message(e)));
  }

  std::vector<CLI::App*> chain;
  std::string path = deepest_path(app, &chain);
  // 1. No subcommand: the root help, nothing loaded.
  if (chain.size() == 1) {
    print(io, format_help(root, "zandrel"));
    return 0;
  }

  // Credentials and names go into requests and the token cache, which take
  // UTF-8 only: refuse other text here, naming the option.
  require_utf8_values(root, {"--endpoint", "--ecosystem-endpoint", "--user", "--login", "--password",
                             "--access-token", "--refresh-token", "--realm", "--context", "--otp-code"});

  // 2. Verbose diagnostics.
  if (g.verbose.value_or(false)) log::set_verbose(true);

  // 3. Configuration.
  std::string cfg_path = g.config.value_or("");
  bool silent = g.silent.value_or(false);
  // If the top-level name starts with any entry of names_without_config, load_config runs silently
  // for that command.
  for (const auto& name : root.names_without_config())
    if (starts_with(top_name, name)) silent = true;
  // Tells load_config which settings were typed on the command line. Only these four keys are
  // checked; every other key answers false.
  auto given = [&](const std::string& key) {
    if (key == "endpoint") return g.endpoint.given();
    if (key == "user") return g.user.given();
    if (key == "access_token") return g.access_token.given();
    if (key == "refresh_token") return g.refresh_token.given();
    return false;
  };
  // The settings commands can repair a file that holds text other than
  // UTF-8: they read it with a warning instead of failing.
  Json cfg = load_config(given, cfg_path, silent, /*keep_stray_bytes=*/top_name == "settings");

  // 4. Realm and context.
  Json current_realm = get_current_realm(cfg);
  // The --realm option wins over the config's current realm. A current realm that is not a string
  // counts as none and gives the empty name.
  std::string realm_name = g.realm.get() ? *g.realm.get() : (current_realm.is_string() ? current_realm.get<std::string>() : "");
  Json realm = get_realm(cfg, realm_name);
  Json context = get_context(realm, g.context.value_or(""), realm_name);

  // 5. Final values.
  auto cli = [](const auto& opt) { return opt.given() ? opt.get() : std::nullopt; };
  GlobalInputs in;
  in.endpoint = cli(g.endpoint);
  in.ecosystem_endpoint = cli(g.ecosystem_endpoint);
  in.user = cli(g.user);
  in.login = cli(g.login);
  in.password = cli(g.password);
  in.access_token = cli(g.access_token);
  in.refresh_token = cli(g.refresh_token);
  in.developer_key_path = cli(g.developer_key_path);
  in.project_id = cli(g.project_id);
  if (g.check_updates.given()) in.check_updates = g.check_updates.value_or(false);
  in.ttl = cli(g.ttl);
  in.refresh_ttl = cli(g.refresh_ttl);
  FinalValues fv = resolve_final_values(in, cfg, realm, context);
  ContextObject obj;
  AuthData& auth = obj.auth_data;
  auth.endpoint = fv.endpoint;
  auth.ecosystem_endpoint = fv.ecosystem_endpoint;
  auth.username = fv.username;
  auth.login = fv.login;
  auth.password = fv.password;
  auth.access_token = fv.access_token;
  auth.refresh_token = fv.refresh_token;
  auth.ttl = fv.ttl;
  auth.refresh_ttl = fv.refresh_ttl;
  obj.developer_key_path = fv.developer_key_path;
  bool check_updates = fv.check_updates;

  // 6. Release check.
  // A dry run writes nothing, not even the time of the check.
  if (check_updates && !g.dry_run.value_or(false) && should_check_version()) {
    obj.need_update = !check_latest_version(false);
    save_last_check_time();
  }

  // 7. Scope.
  if (fv.project_id && !fv.project_id->empty()) auth.scope = "project:" + *fv.project_id;

  // 8. Password prompt: a user name and no secret of any kind.
  auto empty = [](const std::optional<std::string>& s) { return !s || s->empty(); };
  // Example: --user alice alone sets up a password prompt. Adding --password, --access-token or
  // --refresh-token, or giving an empty user name, means no prompt.
  if (!empty(auth.username) && empty(auth.password) && empty(auth.access_token) && empty(auth.refresh_token))
    auth.password_prompt = std::make_shared<PasswordPrompt>("Password", &services.io);
  auto otp = g.otp_code.get();
  // The OTP prompt is only a callback: a typed --otp-code is returned as is, otherwise the user is
  // asked when a client calls it. io is captured by reference to services.io.
  auth.otp_prompt = [otp, &io]() { return otp ? *otp : prompt_text(io, "OTP code"); };
  if (g.realm.get()) auth.realm = *g.realm.get();
  else if (current_realm.is_string()) auth.realm = current_realm.get<std::string>();
  auth.configured_logins = configured_logins(cfg);

  // 9. The context object, then the command.
  obj.cfg_path = cfg_path;
  obj.cfg = std::move(cfg);

  Command* node = node_for(chain);
  if (!node) throw ZandrelException("unknown command " + path);
  if (!node->get_handler()) {
    print(io, format_help(*node, path));
    return 0;
  }
  Invocation inv;
  if (g.dry_run.value_or(false)) {
    std::vector<std::string> names(inv_path_names(path));
    // Refused stops with a message and status 0. Reads runs the command as usual without a DryRun.
    // Requests and Own share one DryRun between the Invocation and the AuthData the clients
    // receive, and turn on the dry-run guard.
    switch (dry_run_mode(names)) {
      case DryRunMode::Refused:
        print(io, "Dry run: '" + path + "' cannot run dry, so nothing was done.\n");
        return 0;
      case DryRunMode::Reads: break;
      case DryRunMode::Requests:
      case DryRunMode::Own:
        inv.dry_run_ = std::make_shared<DryRun>(services.io);
        obj.auth_data.dry_run = inv.dry_run_;
        set_dry_run_guard(true);
        break;
    }
  }
  inv.obj_ = std::move(obj);
  inv.command_ = node;
  inv.path_ = split(path, ' ');
  inv.io_ = &services.io;
  inv.api_factory_ = services.api ? services.api : ApiClientFactory(default_api_client);
  // What the libraries log while the command runs goes to this run's streams.
  struct RunLogger {
    // Holds the logger that set_console_logger reported as replaced. ~RunLogger puts it back when
    // run leaves this scope, whether by return or by exception.
    std::shared_ptr<AbstractLogger> outer;
    ~RunLogger() { set_console_logger(outer); }
  } run_logger{set_console_logger(std::make_shared<ConsoleLogger>(services.io))};
  try {
    node->get_handler()(inv);
  } catch (const DryRunEnd&) {
    dry_run_ended(io);
  } catch (const Abort&) {
    // Rethrown before the std::exception clause below, so a dry run never turns an abort into a
    // success.
    throw;
  } catch (const std::exception&) {
    // After a printed action the command goes on with made-up answers:
    // whatever fails then fails on them, not on the realm.
    if (!inv.dry_run() || !inv.dry_run()->acted()) throw;
    dry_run_ended(io);
  }
  std::fflush(io.out);
  return 0;
}

// Error texts often carry what a server or a file said: no terminal control
// sequences, no password inside a URL, and an echoed body only in part.
constexpr size_t kShownBodyBytes = 2000;

// URL passwords are hidden on the raw text first, and printable then rewrites the result for the
// terminal.
std::string shown(std::string_view text) { return printable(hide_url_passwords(text), true); }

std::string shown_body(const std::string& body) { return shown(shortened(body, kShownBodyBytes)); }

// A file-system failure in the program's own words, as the other file
// errors read: "[Errno 2] No such file or directory: 'a' -> 'b'".
std::string file_error_text(const std::filesystem::filesystem_error& e) {
  // The number is the error code's value and the text is its message. Each path is appended only
  // when non-empty, so a one-path error ends after the first quoted path.
  std::string text = "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
  if (!e.path1().empty()) text += ": '" + e.path1().string() + "'";
  if (!e.path2().empty()) text += " -> '" + e.path2().string() + "'";
  return text;
}

int command_error(const Io& io, const char* message, int status) {
  std::fflush(io.out);
  std::fprintf(io.err, "Error: %s\n", shown(message).c_str());
  return status;
}

void red_line(const Io& io, const std::string& text) {
  // Standard error is flushed before secho and standard output after it, which keeps the red line
  // in order with the text around it.
  std::fflush(io.err);
  secho(io, text, Color::Red);
  std::fflush(io.out);
}

}  // namespace

// The catch clauses run from the most specific type down. CommandError gives status 1 and
// UsageError gives 2, both as 'Error: ...' lines; Abort prints 'Aborted!' and gives 1; CommandExit
// keeps its own status. The remaining failures print one red line and fall through to status 1.
int run_app(const std::vector<std::string>& args, Services& services) {
  const Io& io = services.io;
  try {
    return run(args, services);
  } catch (const CommandError& e) {
    return command_error(io, e.what(), 1);
  } catch (const UsageError& e) {
    return command_error(io, e.what(), 2);
  } catch (const Abort&) {
    std::fflush(io.out);
    std::fputs("Aborted!\n", io.err);
    return 1;
  } catch (const CommandExit& e) {
    std::fflush(io.out);
    return e.status();
  } catch (const HttpStatusError& e) {
    red_line(io, "Error: [" + std::to_string(e.status()) + "] " + shown_body(e.body()));
  } catch (const TransportError& e) {
    if (e.has_response()) red_line(io, "Error: [" + std::to_string(e.status()) + "] " + shown_body(e.body()));
    else red_line(io, "Error: " + shown(e.what()));
  } catch (const std::filesystem::filesystem_error& e) {
    red_line(io, "Error: " + shown(file_error_text(e)));
  } catch (const nlohmann::json::exception& e) {
    // Data of an unexpected shape, most often an answer of the platform.
    const std::string& answer = last_json_answer();
    red_line(io, "Error: " + shown((answer.empty() ? std::string("Unexpected data") : "Unexpected answer to " + answer) +
                                   ": " + json_error_reason(e)));
  } catch (const std::exception& e) {
    // Library refusals known to command_error_status read as command errors with their status;
    // anything else is shown as an unexpected failure.
    if (auto status = command_error_status(e)) return command_error(io, e.what(), *status);
    red_line(io, "Error: " + shown(e.what()));
  }
  return 1;
}

// The interrupt handler and the broken-pipe setting are installed before any command runs.
// argv[0], the program name, is not passed on.
int run_main(int argc, char** argv) {
  install_interrupt_handler();
  ignore_broken_pipes();
  Services services;
  int status = run_app(std::vector<std::string>(argv + 1, argv + argc), services);
  // Output that never arrived is a failure, unless nobody was reading it.
  int flushed = std::fflush(stdout) == 0 ? 0 : errno;
  // When the reader of standard output has gone away, exit_reader_gone is called instead of
  // reporting a write failure.
  if (output_reader_gone(stdout)) exit_reader_gone();
  if (std::ferror(stdout)) {
    // A write failure turns success into status 1 but keeps an earlier failing status. The reason
    // is appended only when the final flush failed.
    std::fprintf(stderr, "Error: cannot write the output%s%s\n", flushed ? ": " : "", flushed ? std::strerror(flushed) : "");
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace zandrel
