// `settings` commands on the realm entries and the current realm.
#include "commands/settings/settings.hpp"
#include "commands/base/template_output.hpp"

#include "output/console.hpp"
#include "output/table.hpp"
#include "settings/config.hpp"
#include "utils/text.hpp"

namespace zandrel::settings_cmd {

namespace {

void current_realm_cmd(Invocation& inv) {
  Json cur = get_current_realm(inv.obj().cfg);
  if (cur.is_null() || (cur.is_string() && cur.get<std::string>().empty())) echo(inv.io(), "No current realm set");
  else echo(inv.io(), cell_text(cur));
}

void use_realm_cmd(Invocation& inv, const std::string& realm) {
  Json& cfg = inv.obj().cfg;
  if (!find_realm(cfg, realm)) throw CommandError("realm '" + realm + "' not found");
  cfg["current-realm"] = realm;
  save(inv);
  echo(inv.io(), "Switched to realm '" + realm + "'");
}

void list_realms_cmd(Invocation& inv, const std::string& output, bool show_sensitive) {
  const Json& cfg = inv.obj().cfg;
  Json realms = cfg.is_object() && cfg.contains("realms") && !cfg["realms"].is_null() ? cfg["realms"] : Json::object();
  print_data(inv.io(), show_sensitive ? realms : masked_realms(realms), output);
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
  echo(inv.io(), "realm '" + realm + "' set");
}

void delete_realm_cmd(Invocation& inv, const std::string& realm) {
  Json& cfg = inv.obj().cfg;
  if (!find_realm(cfg, realm)) throw CommandError("realm '" + realm + "' not found");
  cfg["realms"].erase(realm);
  save(inv);
  echo(inv.io(), "realm '" + realm + "' deleted");
}

}  // namespace

void add_realms(CommandGroup& g) {
  {
    Command& c = g.command("current-realm", "Display the current-realm");
    c.handler([](Invocation& inv) { current_realm_cmd(inv); });
  }
  {
    Command& c = g.command("use-realm", "Use the current-realm in a settings file");
    auto realm = c.argument("realm", required_name_arg("realm"));
    c.handler([=](Invocation& inv) { use_realm_cmd(inv, *realm.get()); });
  }
  {
    Command& c = g.command("list-realms", "Describe one or many realms");
    auto output = c.choice_or_prefixed("-o,--output", OUTPUT_FORMATS, {TEMPLATE_PREFIX, TEMPLATE_FILE_PREFIX},
                                       {.help = std::string("Output format") + TEMPLATE_OUTPUT_HELP,
                                        .default_value = "yaml",
                                        .show_default = true});
    auto sensitive = c.flag("--show-sensitive", {.help = "Show sensitive data"});
    c.handler([=](Invocation& inv) { list_realms_cmd(inv, *output.get(), sensitive.value_or(false)); });
  }
  {
    Command& c = g.command("set-realm", "Set a realm entry in settings");
    auto realm = c.argument("realm", required_name_arg("realm"));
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
    auto realm = c.argument("realm", required_name_arg("realm"));
    c.handler([=](Invocation& inv) { delete_realm_cmd(inv, *realm.get()); });
  }
}

}  // namespace zandrel::settings_cmd
