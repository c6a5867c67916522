// The `settings` group: shows and edits the configuration file. Each
// changing command edits the configuration loaded at start-up and writes the
// whole of it back; a failing command saves nothing.
#include "commands/settings/settings.hpp"

#include <optional>
#include <string>
#include <vector>

#include "cli/exceptions.hpp"
#include "commands/registry.hpp"
#include "output/console.hpp"
#include "output/table.hpp"
#include "settings/config.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace settings_cmd {

namespace {

const char* const MASK = "*";
const std::vector<std::string> OUTPUT_FORMATS = {"json", "yaml"};

// The member `key` of `parent` as a mapping, made (or replaced, when the file
// holds something else there) on the way.
Json& object_member(Json& parent, const std::string& key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

bool has_object(const Json& parent, const std::string& key) {
  return parent.is_object() && parent.contains(key) && parent[key].is_object();
}

// The realm entry named `realm`, or null when the file does not hold it.
Json* find_realm(Json& cfg, const std::string& realm) {
  if (!has_object(cfg, "realms")) return nullptr;
  Json& realms = cfg["realms"];
  if (!realms.contains(realm)) return nullptr;
  return &realms[realm];
}

void save(Invocation& inv) { save_config(inv.obj().cfg, target_path(inv)); }

// ------------------------------------------------------------ the commands

void view_cmd(Invocation& inv, bool raw) {
  const Json& cfg = inv.obj().cfg;
  print_data(raw ? cfg : masked_config(cfg), "yaml");
}

void current_realm_cmd(Invocation& inv) {
  Json cur = get_current_realm(inv.obj().cfg);
  if (cur.is_null() || (cur.is_string() && cur.get<std::string>().empty())) echo("No current realm set");
  else echo(cell_text(cur));
}

void use_realm_cmd(Invocation& inv, const std::string& realm) {
  Json& cfg = inv.obj().cfg;
  if (!find_realm(cfg, realm)) throw CommandError("realm '" + realm + "' not found");
  cfg["current-realm"] = realm;
  save(inv);
  echo("Switched to realm '" + realm + "'");
}

void list_realms_cmd(Invocation& inv, const std::string& output, bool show_sensitive) {
  const Json& cfg = inv.obj().cfg;
  Json realms = cfg.is_object() && cfg.contains("realms") && !cfg["realms"].is_null() ? cfg["realms"] : Json::object();
  print_data(show_sensitive ? realms : masked_realms(realms), output);
}

struct RealmOptions {
  std::string endpoint;
  bool check_updates = true;
  bool skip_tls_verify = true;
  bool local = false;
  std::vector<std::string> meta;
  bool current = false;
};

void set_realm_cmd(Invocation& inv, const std::string& realm, const RealmOptions& o) {
  Json& cfg = inv.obj().cfg;
  Json& realms = object_member(cfg, "realms");
  const Json old = realms.contains(realm) && realms[realm].is_object() ? realms[realm] : Json(nullptr);

  Json meta = !old.is_null() && has_object(old, "meta") ? old["meta"] : Json::object();
  for (const auto& item : o.meta) {
    auto eq = item.find('=');
    if (eq == std::string::npos) throw CommandError("Invalid meta value '" + item + "', expected key=value format");
    meta[trim(item.substr(0, eq))] = trim(item.substr(eq + 1));
  }

  Json entry = Json::object();
  entry["endpoint"] = o.endpoint;
  entry["check_updates"] = o.check_updates;
  entry["skip_tls_verify"] = o.skip_tls_verify;
  entry["local"] = o.local;
  entry["contexts"] = Json::object();
  if (!meta.empty()) entry["meta"] = meta;
  if (!old.is_null()) {
    if (old.contains("contexts")) entry["contexts"] = old["contexts"];
    if (old.contains("current-context")) entry["current-context"] = old["current-context"];
  }
  realms[realm] = std::move(entry);

  if (o.current || realms.size() == 1) cfg["current-realm"] = realm;
  save(inv);
  echo("realm '" + realm + "' set");
}

void delete_realm_cmd(Invocation& inv, const std::string& realm) {
  Json& cfg = inv.obj().cfg;
  if (!find_realm(cfg, realm)) throw CommandError("realm '" + realm + "' not found");
  cfg["realms"].erase(realm);
  save(inv);
  echo("realm '" + realm + "' deleted");
}

void repo_list_cmd(Invocation& inv, const std::string& output, bool show_sensitive) {
  const Json& cfg = inv.obj().cfg;
  Json repos = cfg.is_object() && cfg.contains("repositories") && !cfg["repositories"].is_null() ? cfg["repositories"]
                                                                                                   : Json::object();
  print_data(show_sensitive ? repos : masked_repositories(repos), output);
}

void repo_add_cmd(Invocation& inv, const std::string& repo, const std::string& driver, const std::string& url,
                  const std::optional<std::string>& username, const std::optional<std::string>& password) {
  Json& cfg = inv.obj().cfg;
  Json entry = Json::object();
  entry["driver"] = driver;
  entry["url"] = url;
  if (username && password) entry["auth"] = Json::array({*username, *password});
  object_member(cfg, "repositories")[repo] = std::move(entry);
  save(inv);
  echo("repo '" + repo + "' set");
}

void repo_delete_cmd(Invocation& inv, const std::string& repo) {
  Json& cfg = inv.obj().cfg;
  if (!has_object(cfg, "repositories") || !cfg["repositories"].contains(repo))
    throw CommandError("repo '" + repo + "' not found");
  cfg["repositories"].erase(repo);
  save(inv);
  echo("repo '" + repo + "' deleted");
}

void set_cmd(Invocation& inv, const std::string& key, const std::string& value) {
  inv.obj().cfg[key] = value;
  save(inv);
  echo("Set " + key + " to " + value);
}

void unset_cmd(Invocation& inv, const std::string& key) {
  Json& cfg = inv.obj().cfg;
  if (!cfg.contains(key)) throw CommandError("Key '" + key + "' not found in config");
  cfg.erase(key);
  save(inv);
  echo("Unset " + key);
}

void get_cmd(Invocation& inv, const std::string& key) {
  const Json& cfg = inv.obj().cfg;
  if (!cfg.contains(key)) throw CommandError("Key '" + key + "' not found in config");
  echo(cell_text(cfg[key]));
}

struct ContextOptions {
  std::string name;
  std::optional<std::string> user, password, access_token, refresh_token;
  bool current = false;
};

bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

void set_context_cmd(Invocation& inv, const std::string& realm, const ContextOptions& o) {
  // Work on a copy: nothing of a failed command may reach the file.
  Json cfg = inv.obj().cfg;
  object_member(cfg, "realms");
  if (!((filled(o.user) && filled(o.password)) || (filled(o.access_token) && filled(o.refresh_token))))
    throw CommandError("Either user/password or tokens must be provided");
  Json* entry = find_realm(cfg, realm);
  if (!entry) throw CommandError("Realm '" + realm + "' not found");
  if (!entry->is_object()) *entry = Json::object();

  Json context = Json::object();
  if (filled(o.user)) context["user"] = *o.user;
  if (filled(o.password)) context["password"] = *o.password;
  if (filled(o.access_token)) context["access_token"] = *o.access_token;
  if (filled(o.refresh_token)) context["refresh_token"] = *o.refresh_token;
  Json& contexts = object_member(*entry, "contexts");
  contexts[o.name] = std::move(context);

  if (o.current || contexts.size() == 1) {
    (*entry)["current-context"] = o.name;
    cfg["current-realm"] = realm;
  }
  inv.obj().cfg = std::move(cfg);
  save(inv);
  echo("Context '" + o.name + "' for realm '" + realm + "' set");
}

// The realm's contexts mapping, after checking that the realm exists and
// holds `name`.
Json& realm_contexts_holding(Json& cfg, const std::string& realm, const std::string& name) {
  Json* entry = find_realm(cfg, realm);
  if (!entry) throw CommandError("Realm '" + realm + "' not found");
  if (!has_object(*entry, "contexts") || !(*entry)["contexts"].contains(name))
    throw CommandError("Context '" + name + "' not found");
  return (*entry)["contexts"];
}

void use_context_cmd(Invocation& inv, const std::string& name, const std::string& realm) {
  Json& cfg = inv.obj().cfg;
  realm_contexts_holding(cfg, realm, name);
  cfg["realms"][realm]["current-context"] = name;
  save(inv);
  echo("Context '" + name + "' for realm '" + realm + "' set");
}

void delete_context_cmd(Invocation& inv, const std::string& name, const std::optional<std::string>& realm) {
  Json cfg = inv.obj().cfg;
  if (realm) {
    realm_contexts_holding(cfg, *realm, name).erase(name);
  } else {
    // Every realm must hold the context; check them all before changing any.
    std::vector<std::string> holders;
    if (has_object(cfg, "realms")) {
      for (auto& [realm_name, entry] : cfg["realms"].items()) {
        bool holds = has_object(entry, "contexts") && entry["contexts"].contains(name) &&
                     !entry["contexts"][name].is_null() && !entry["contexts"][name].empty();
        if (!holds) throw CommandError("Context '" + name + "' not found");
        holders.push_back(realm_name);
      }
    }
    // Without any realm there is nothing to delete: say so rather than
    // report a deletion that did not happen.
    if (holders.empty()) throw CommandError("Context '" + name + "' not found");
    for (const auto& r : holders) cfg["realms"][r]["contexts"].erase(name);
  }
  inv.obj().cfg = std::move(cfg);
  save(inv);
  echo("Context '" + name + "' deleted");
}

void rename_context_cmd(Invocation& inv, const std::string& old_context, const std::string& new_context,
                        const std::string& realm) {
  Json& cfg = inv.obj().cfg;
  Json& contexts = realm_contexts_holding(cfg, realm, old_context);
  Json entry = contexts[old_context];
  contexts.erase(old_context);
  contexts[new_context] = std::move(entry);
  Json& realm_entry = cfg["realms"][realm];
  if (realm_entry.contains("current-context") && realm_entry["current-context"] == old_context)
    realm_entry["current-context"] = new_context;
  save(inv);
  echo("Context '" + old_context + "' renamed to '" + new_context + "'");
}

// ------------------------------------------------------------ declarations

OptionSpec required_arg() { return {.required = true}; }

void build_group(CommandGroup& g) {
  {
    Command& c = g.command("view", "Display merged zandrel settings");
    auto raw = c.flag("--raw", {.help = "Display the raw merge of the zandrel config"});
    c.handler([=](Invocation& inv) { view_cmd(inv, raw.value_or(false)); });
  }
  {
    Command& c = g.command("current-realm", "Display the current-realm");
    c.handler([](Invocation& inv) { current_realm_cmd(inv); });
  }
  {
    Command& c = g.command("use-realm", "Use the current-realm in a settings file");
    auto realm = c.argument("realm", required_arg());
    c.handler([=](Invocation& inv) { use_realm_cmd(inv, *realm.get()); });
  }
  {
    Command& c = g.command("list-realms", "Describe one or many realms");
    auto output = c.choice("-o,--output", OUTPUT_FORMATS, {.help = "Output format", .default_value = "yaml", .show_default = true});
    auto sensitive = c.flag("--show-sensitive", {.help = "Show sensitive data"});
    c.handler([=](Invocation& inv) { list_realms_cmd(inv, *output.get(), sensitive.value_or(false)); });
  }
  {
    Command& c = g.command("set-realm", "Set a realm entry in settings");
    auto realm = c.argument("realm", required_arg());
    auto endpoint = c.text("-e,--endpoint", {.help = "Endpoint for the realm", .required = true});
    // Both default to on; the off forms make it possible to record "off".
    auto check = c.flag("-c,--check_updates/--no-check_updates",
                        {.help = "Check for updates on startup", .default_value = "true", .show_default = true});
    auto skip_tls = c.flag("-s,--skip_tls_verify/--no-skip_tls_verify",
                           {.help = "Skip TLS certificate verification", .default_value = "true", .show_default = true});
    auto local = c.flag("--local", {.help = "Mark the realm as local", .default_value = "false", .show_default = true});
    auto meta = c.multiple("-m,--meta", {.help = "Arbitrary key=value metadata for the realm (can be repeated)"});
    auto current = c.flag("--current", {.help = "Set as current realm"});
    c.handler([=](Invocation& inv) {
      RealmOptions o;
      o.endpoint = *endpoint.get();
      o.check_updates = check.value_or(true);
      o.skip_tls_verify = skip_tls.value_or(true);
      o.local = local.value_or(false);
      o.meta = meta.all();
      o.current = current.value_or(false);
      set_realm_cmd(inv, *realm.get(), o);
    });
  }
  {
    Command& c = g.command("delete-realm", "Delete the specified realm from the settings");
    auto realm = c.argument("realm", required_arg());
    c.handler([=](Invocation& inv) { delete_realm_cmd(inv, *realm.get()); });
  }
  {
    CommandGroup& repo = g.group("repo", "Manage repository entries in the settings file");
    {
      Command& c = repo.command("list", "List repositories from the settings file");
      auto output = c.choice("-o,--output", OUTPUT_FORMATS, {.help = "Output format", .default_value = "yaml", .show_default = true});
      auto sensitive = c.flag("--show-sensitive", {.help = "Show sensitive data"});
      c.handler([=](Invocation& inv) { repo_list_cmd(inv, *output.get(), sensitive.value_or(false)); });
    }
    {
      Command& c = repo.command("add", "Add a repository entry to the settings file");
      auto name = c.argument("repo", required_arg());
      auto driver = c.text("-d,--driver", {.help = "Driver kind for the repository, e.g. nginx", .required = true});
      auto url = c.text("-u,--url", {.help = "URL of the repository", .required = true});
      auto username = c.text("--username", {.help = "Username for the repository"});
      auto password = c.text("--password", {.help = "Password for the repository"});
      c.handler([=](Invocation& inv) {
        repo_add_cmd(inv, *name.get(), *driver.get(), *url.get(), username.get(), password.get());
      });
    }
    {
      Command& c = repo.command("delete", "Delete a repository from the settings file");
      auto name = c.argument("repo", required_arg());
      c.handler([=](Invocation& inv) { repo_delete_cmd(inv, *name.get()); });
    }
  }
  {
    Command& c = g.command("set", "Set an individual value in a settings file");
    auto key = c.argument("key", required_arg());
    auto value = c.argument("value", required_arg());
    c.handler([=](Invocation& inv) { set_cmd(inv, *key.get(), *value.get()); });
  }
  {
    Command& c = g.command("unset", "Unset an individual value in a settings file");
    auto key = c.argument("key", required_arg());
    c.handler([=](Invocation& inv) { unset_cmd(inv, *key.get()); });
  }
  {
    Command& c = g.command("get", "Get an individual value from a settings file");
    auto key = c.argument("key", required_arg());
    c.handler([=](Invocation& inv) { get_cmd(inv, *key.get()); });
  }
  {
    Command& c = g.command("set-context", "Set a context entry in settings");
    auto realm = c.argument("realm", required_arg());
    auto name = c.text("-n,--name", {.help = "Name of the context", .required = true});
    auto user = c.text("-u,--user", {.help = "User for the context"});
    auto password = c.text("-p,--password", {.help = "Password for the user in context"});
    auto access = c.text("-a,--access_token", {.help = "Access token for the user in context"});
    auto refresh = c.text("-t,--refresh_token", {.help = "Refresh token for the user in context"});
    auto current = c.flag("--current", {.help = "Set as current context"});
    c.handler([=](Invocation& inv) {
      ContextOptions o;
      o.name = *name.get();
      o.user = user.get();
      o.password = password.get();
      o.access_token = access.get();
      o.refresh_token = refresh.get();
      o.current = current.value_or(false);
      set_context_cmd(inv, *realm.get(), o);
    });
  }
  {
    Command& c = g.command("use-context", "Use the current-context in a settings file");
    auto name = c.argument("name", required_arg());
    auto realm = c.text("-r,--realm", {.help = "Name of the realm", .required = true});
    c.handler([=](Invocation& inv) { use_context_cmd(inv, *name.get(), *realm.get()); });
  }
  {
    Command& c = g.command("delete-context", "Delete the specified context from the settings");
    auto name = c.argument("name", required_arg());
    auto realm = c.text("-r,--realm", {.help = "Name of the realm"});
    c.handler([=](Invocation& inv) { delete_context_cmd(inv, *name.get(), realm.get()); });
  }
  {
    Command& c = g.command("rename-context", "Rename a context from the settings file");
    auto old_name = c.argument("old-context", required_arg());
    auto new_name = c.argument("new-context", required_arg());
    auto realm = c.text("-r,--realm", {.help = "Name of the realm", .required = true});
    c.handler([=](Invocation& inv) { rename_context_cmd(inv, *old_name.get(), *new_name.get(), *realm.get()); });
  }
  build_init(g);
}

}  // namespace

// ------------------------------------------------------------ shared pieces

std::string target_path(Invocation& inv, bool or_default) {
  const std::string& path = inv.obj().cfg_path;
  if (!path.empty()) return path;
  if (or_default) return default_config_path();
  throw CommandError("Error writing settings: no configuration file path given");
}

Json masked_realms(const Json& realms) {
  Json copy = realms;
  if (!copy.is_object()) return copy;
  for (auto& [name, realm] : copy.items()) {
    if (!has_object(realm, "contexts")) continue;
    for (auto& [cname, ctx] : realm["contexts"].items()) {
      if (!ctx.is_object()) continue;
      ctx["user"] = MASK;
      ctx["password"] = MASK;
      for (const char* key : {"access_token", "refresh_token"})
        if (ctx.contains(key)) ctx[key] = MASK;
    }
  }
  return copy;
}

Json masked_repositories(const Json& repos) {
  Json copy = repos;
  if (!copy.is_object()) return copy;
  for (auto& [name, repo] : copy.items())
    if (repo.is_object() && repo.contains("auth")) repo["auth"] = Json::array({MASK, MASK});
  return copy;
}

Json masked_config(const Json& cfg) {
  Json copy = cfg;
  if (!copy.is_object()) return copy;
  if (copy.contains("realms")) copy["realms"] = masked_realms(copy["realms"]);
  if (copy.contains("repositories")) copy["repositories"] = masked_repositories(copy["repositories"]);
  for (const char* key : {"password", "access_token", "refresh_token"})
    if (copy.contains(key)) copy[key] = MASK;
  return copy;
}

void print_data(const Json& data, const std::string& format) {
  if (format == "json") {
    // A hand-edited file may hold bytes that are not UTF-8: show them as
    // replacement characters rather than fail.
    echo(data.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace));
    return;
  }
  std::string text = yaml_dump(data, {.sort_keys = true});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  echo(text);
}

}  // namespace settings_cmd

void register_settings(CommandGroup& root) {
  root.add_command("settings", "", "Modify zandrel settings files", {}, /*is_group=*/true,
                   [](Command& cmd) { settings_cmd::build_group(static_cast<CommandGroup&>(cmd)); },
                   /*hidden=*/false, /*lazy=*/true);
}

}  // namespace zandrel
