// `settings` commands on the contexts of a realm.
#include "commands/settings/settings.hpp"

#include <vector>

#include "output/console.hpp"

namespace zandrel::settings_cmd {

namespace {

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
  echo(inv.io(), "Context '" + o.name + "' for realm '" + realm + "' set");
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
  echo(inv.io(), "Context '" + name + "' for realm '" + realm + "' set");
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
  echo(inv.io(), "Context '" + name + "' deleted");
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
  echo(inv.io(), "Context '" + old_context + "' renamed to '" + new_context + "'");
}

}  // namespace

void add_contexts(CommandGroup& g) {
  {
    Command& c = g.command("set-context", "Set a context entry in settings");
    auto realm = c.argument("realm", required_name_arg("realm"));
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
    auto name = c.argument("name", required_name_arg("context"));
    auto realm = c.text("-r,--realm", {.help = "Name of the realm", .required = true, .complete = "realm"});
    c.handler([=](Invocation& inv) { use_context_cmd(inv, *name.get(), *realm.get()); });
  }
  {
    Command& c = g.command("delete-context", "Delete the specified context from the settings");
    auto name = c.argument("name", required_name_arg("context"));
    auto realm = c.text("-r,--realm", {.help = "Name of the realm", .complete = "realm"});
    c.handler([=](Invocation& inv) { delete_context_cmd(inv, *name.get(), realm.get()); });
  }
  {
    Command& c = g.command("rename-context", "Rename a context from the settings file");
    auto old_name = c.argument("old-context", required_name_arg("context"));
    auto new_name = c.argument("new-context", required_arg());
    auto realm = c.text("-r,--realm", {.help = "Name of the realm", .required = true, .complete = "realm"});
    c.handler([=](Invocation& inv) { rename_context_cmd(inv, *old_name.get(), *new_name.get(), *realm.get()); });
  }
}

}  // namespace zandrel::settings_cmd
