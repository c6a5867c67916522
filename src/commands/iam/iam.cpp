// The `iam` group: organizations and their members, projects, clients,
// identity providers, permissions, roles, their bindings, users, and what
// the current token may do.
#include <algorithm>
#include <set>

#include "cli/exceptions.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/registry.hpp"
#include "output/console.hpp"
#include "output/prompt.hpp"
#include "output/table.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// ------------------------------------------------------------------ helpers

std::string ref(const char* collection, const std::string& uuid) { return collection + uuid; }

// The `-u/--uuid`, `-n/--name` and `-D/--description` options of an add
// command, with the family's entity name in their help.
struct CommonAddOptions {
  Opt<std::string> uuid, name, description;
  std::string uuid_value() const { return uuid.get().value_or(random_uuid4()); }
};

Opt<std::string> uuid_option(Command& cmd, const std::string& entity) {
  return cmd.uuid("-u,--uuid", {.help = "UUID of the " + entity});
}
Opt<std::string> name_option(Command& cmd, const std::string& entity, const std::string& fallback) {
  return cmd.text("-n,--name", {.help = "Name of the " + entity, .default_value = fallback});
}
Opt<std::string> description_option(Command& cmd, const std::string& entity) {
  return cmd.text("-D,--description", {.help = "Description of the " + entity, .default_value = ""});
}

CommonAddOptions common_add_options(Command& cmd, const std::string& entity, const std::string& default_name) {
  CommonAddOptions o;
  o.uuid = uuid_option(cmd, entity);
  o.name = name_option(cmd, entity, default_name);
  o.description = description_option(cmd, entity);
  return o;
}

// Adds the record and prints what the service stored.
void add_and_show(Invocation& inv, const std::string& collection, const Json& body) {
  auto client = get_user_api_client(inv.obj().auth_data);
  show_data(add_entity(*client, collection, body));
}

// Hidden input; a cancelled question gives nullopt.
std::optional<std::string> ask_password(const std::string& text) {
  try {
    return prompt_hidden(text);
  } catch (const Abort&) {
    return std::nullopt;
  }
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Only the listed keys, in the order the service returned them.
Json pick(const Json& obj, const std::vector<std::string>& keys) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) out[it.key()] = it.value();
  return out;
}

Json pick_all(const Json& list, const std::vector<std::string>& keys) {
  Json out = Json::array();
  if (list.is_array())
    for (const auto& item : list) out.push_back(pick(item, keys));
  return out;
}

std::string text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ------------------------------------------------------------------ fields maps

FieldsMap organization_fields() { return {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}; }
FieldsMap organization_member_fields() {
  return {{"UUID", "uuid"}, {"Organization", "organization"}, {"User", "user"}, {"Role", "role"}};
}
FieldsMap project_fields() {
  return {{"UUID", "uuid"}, {"Name", "name"}, {"Organization", "organization"}, {"Status", "status"}};
}
FieldsMap client_fields() {
  return {{"UUID", "uuid"}, {"Name", "name"}, {"Client ID", "client_id"}, {"Status", "status"}};
}
FieldsMap idp_fields() {
  return {{"UUID", "uuid"}, {"Name", "name"}, {"Scope", "scope"}, {"Iam_client", "iam_client"}, {"Status", "status"}};
}
FieldsMap permission_fields() { return {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}; }
FieldsMap role_fields() { return {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}; }
FieldsMap permission_binding_fields() { return {{"UUID", "uuid"}, {"Role", "role"}, {"Permission", "permission"}}; }
FieldsMap role_binding_fields() { return {{"UUID", "uuid"}, {"Role", "role"}, {"User", "user"}, {"Status", "status"}}; }

// A name column that shows an empty cell for a missing or empty value.
FieldFn text_or_empty(std::string key) {
  return [key](const Json& rec) -> std::string {
    if (!rec.is_object()) return "";
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return cell_text(*it);
  };
}

FieldsMap user_fields() {
  return {{"UUID", "uuid"},
          {"Username", "username"},
          {"First Name", text_or_empty("first_name")},
          {"Last Name", text_or_empty("last_name")},
          {"Email", "email"},
          {"Status", "status"}};
}

EntityGroupSpec group_spec(const std::string& group, const std::string& alias, const std::string& entity,
                           const char* collection, FieldsMap fields, std::vector<std::string> parents = {}) {
  EntityGroupSpec s;
  s.entity_name = entity;
  s.entity_collection = collection;
  s.fields_map = std::move(fields);
  s.group_name = group;
  s.aliases = {alias};
  s.parents = std::move(parents);
  return s;
}

// ------------------------------------------------------------------ families

void organizations(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("organizations", "o", "organization", ORGANIZATION_COLLECTION,
                                                organization_fields()));
  Command& add = g.command("add", "Add a new organization to the Zandrel installation", {"a"});
  auto o = common_add_options(add, "organization", "test_name");
  add.handler([o](Invocation& inv) {
    Json body{{"uuid", o.uuid_value()}, {"name", *o.name.get()}, {"description", *o.description.get()}};
    add_and_show(inv, ORGANIZATION_COLLECTION, body);
  });
}

void organization_members(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("organization_members", "om", "organization_member",
                                                ORGANIZATION_MEMBER_COLLECTION, organization_member_fields(),
                                                {"organization"}));
  Command& add = g.command("add", "Add a new organization_member to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "organization_member");
  auto org = add.uuid("-o,--organization-uuid", {.help = "organization uuid", .required = true});
  auto user = add.uuid("--user", {.help = "user uuid", .required = true});
  auto role = add.choice("-r,--role", {"MEMBER", "OWNER"});
  add.handler([uuid, org, user, role](Invocation& inv) {
    Json body{{"uuid", uuid.get().value_or(random_uuid4())}, {"user", ref(USER_COLLECTION, *user.get())}};
    if (auto r = role.get()) body["role"] = to_upper(*r);
    add_and_show(inv, fill_collection(ORGANIZATION_MEMBER_COLLECTION, {{"organization_uuid", *org.get()}}), body);
  });
}

void projects(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("projects", "pr", "project", PROJECT_COLLECTION, project_fields()));
  Command& add = g.command("add", "Add a new project to the Zandrel installation");
  auto o = common_add_options(add, "project", "test-project");
  auto org = add.uuid("-o,--organization", {.help = "uuid of parent organization", .required = true});
  add.handler([o, org](Invocation& inv) {
    Json body{{"uuid", o.uuid_value()},
              {"name", *o.name.get()},
              {"description", *o.description.get()},
              {"organization", ref(ORGANIZATION_COLLECTION, *org.get())}};
    add_and_show(inv, PROJECT_COLLECTION, body);
  });
}

void clients(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("clients", "c", "client", CLIENT_COLLECTION, client_fields()));
  Command& add = g.command("add", "Add a new client to the Zandrel installation", {"a"});
  auto o = common_add_options(add, "client", "test_client");
  auto project = add.uuid("-p,--project-id", {.help = "Name of the project in which to deploy the client", .required = true});
  auto client_id = add.text("--client-id", {.help = "client_id", .required = true});
  auto secret = add.text("--secret", {.help = "secret", .required = true});
  auto algorithm = add.choice("-s,--signature-algorithm", {"HS256", "RS256"},
                              {.help = "signature-algorithm", .default_value = "HS256", .show_default = true});
  add.handler([o, project, client_id, secret, algorithm](Invocation& inv) {
    Json body{{"uuid", o.uuid_value()},
              {"name", *o.name.get()},
              {"description", *o.description.get()},
              {"project_id", *project.get()},
              {"client_id", *client_id.get()},
              {"secret", *secret.get()},
              {"signature_algorithm", Json{{"kind", *algorithm.get()}}}};
    add_and_show(inv, CLIENT_COLLECTION, body);
  });
}

void idps(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("idps", "i", "idp", IDP_COLLECTION, idp_fields()));
  Command& add = g.command("add", "Add a new idp to the Zandrel installation", {"a"});
  auto o = common_add_options(add, "idp", "test_idp");
  auto project = add.uuid("-p,--project-id", {.help = "Uuid of the project", .required = true});
  auto iam_client = add.uuid("-i,--iam-client", {.help = "Uuid of iam_client", .required = true});
  auto scope = add.text("--scope", {.help = "scope"});
  auto nonce_required = add.flag("--nonce_required", {.default_value = "true"});
  auto callback = add.text("--callback", {.help = "JSON string for callbacks", .required = true});
  add.handler([o, project, iam_client, scope, nonce_required, callback](Invocation& inv) {
    Json parsed;
    try {
      parsed = Json::parse(*callback.get());
    } catch (const Json::parse_error&) {
      std::fflush(stdout);
      echo("Error: Invalid JSON string: '" + *callback.get() + "'", stderr);
      return;
    }
    Json body{{"uuid", o.uuid_value()},
              {"name", *o.name.get()},
              {"description", *o.description.get()},
              {"project_id", *project.get()},
              {"iam_client", ref(CLIENT_COLLECTION, *iam_client.get())},
              {"nonce_required", nonce_required.value_or(true)},
              {"callback", parsed}};
    if (auto s = scope.get()) body["scope"] = *s;
    add_and_show(inv, IDP_COLLECTION, body);
  });
}

void permissions(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("permissions", "p", "permission", PERMISSION_COLLECTION,
                                                permission_fields()));
  Command& add = g.command("add", "Add a new permission to the Zandrel installation", {"a"});
  auto o = common_add_options(add, "permission", "test_permission");
  add.handler([o](Invocation& inv) {
    Json body{{"uuid", o.uuid_value()}, {"name", *o.name.get()}, {"description", *o.description.get()}};
    add_and_show(inv, PERMISSION_COLLECTION, body);
  });

  Command& role = g.command("role", "List permissions bound to a role", {"r"});
  auto role_arg = role.argument("role", {.help = "role name or uuid", .required = true});
  auto output = output_option(role);
  role.handler([role_arg, output](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    Json found = get_entity(*client, ROLE_COLLECTION, *role_arg.get());
    Json bindings = list_entities(*client, PERMISSION_BINDING_COLLECTION, Json{{"role", text_field(found, "uuid")}});
    Json perms = Json::array();
    if (bindings.is_array())
      for (const auto& b : bindings) perms.push_back(client->get(PERMISSION_COLLECTION, uuid_from_ref(text_field(b, "permission"))));
    std::stable_sort(perms.begin(), perms.end(),
                     [](const Json& a, const Json& b) { return text_field(a, "name") < text_field(b, "name"); });
    print_table(fill_table(perms, permission_fields()), output.value_or(DEFAULT_TABLE_FORMAT));
  });
}

void roles(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("roles", "r", "role", ROLE_COLLECTION, role_fields()));
  Command& add = g.command("add", "Add a new role to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "role");
  auto project = add.uuid("-p,--project-id", {.help = "uuid of the project in which to deploy the role"});
  auto name = name_option(add, "role", "test_role");
  auto description = description_option(add, "role");
  add.handler([uuid, project, name, description](Invocation& inv) {
    Json body{{"uuid", uuid.get().value_or(random_uuid4())}, {"name", *name.get()}, {"description", *description.get()}};
    if (auto p = project.get()) body["project_id"] = *p;
    add_and_show(inv, ROLE_COLLECTION, body);
  });

  Command& update = g.command("update", "Update role", {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto up_project = update.uuid("-p,--project-id", {.help = "Name of the project in which to deploy the role"});
  auto up_name = update.text("-n,--name", {.help = "Name of the role"});
  auto up_description = update.text("-D,--description", {.help = "Description of the role"});
  update.handler([target, up_project, up_name, up_description](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    Json body = Json::object();
    if (auto v = up_project.get()) body["project_id"] = *v;
    if (auto v = up_name.get()) body["name"] = *v;
    if (auto v = up_description.get()) body["description"] = *v;
    show_data(update_entity(*client, ROLE_COLLECTION, *target.get(), body));
  });
}

void permission_bindings(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("permission_bindings", "pb", "permission_binding",
                                                PERMISSION_BINDING_COLLECTION, permission_binding_fields()));
  Command& add = g.command("add", "Add a new permission_binding to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "permission_binding");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the permission_binding", .required = true});
  auto role = add.uuid("--role", {.help = "role uuid", .required = true});
  auto permission = add.uuid("--permission", {.help = "permission uuid", .required = true});
  add.handler([uuid, project, role, permission](Invocation& inv) {
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"role", ref(ROLE_COLLECTION, *role.get())},
              {"permission", ref(PERMISSION_COLLECTION, *permission.get())}};
    add_and_show(inv, PERMISSION_BINDING_COLLECTION, body);
  });
}

void role_bindings(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("role_bindings", "rb", "role_binding", ROLE_BINDING_COLLECTION,
                                                role_binding_fields()));
  Command& add = g.command("add", "Add a new role_binding to the Zandrel installation");
  auto uuid = uuid_option(add, "role_binding");
  auto project = add.uuid("-p,--project-id", {.help = "UUID of the project in which to deploy the role_binding"});
  auto user = add.uuid("--user", {.help = "user uuid", .required = true});
  auto role = add.uuid("--role", {.help = "role uuid", .required = true});
  add.handler([uuid, project, user, role](Invocation& inv) {
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"role", ref(ROLE_COLLECTION, *role.get())},
              {"user", ref(USER_COLLECTION, *user.get())}};
    if (auto p = project.get()) body["project"] = ref(PROJECT_COLLECTION, *p);
    add_and_show(inv, ROLE_BINDING_COLLECTION, body);
  });
}

// ------------------------------------------------------------------ users

void user_add(CommandGroup& g) {
  Command& add = g.command("add", "Add a new user", {"a"});
  auto uuid = uuid_option(add, "user");
  auto name = add.text("-n,--name", {.help = "Name of the user", .default_value = "test_user"});
  auto password = add.text("-p,--password",
                           {.help = "Password of the user. If not provided, will be asked interactively"});
  auto description = add.text("-D,--description", {.help = "Description of the user", .default_value = ""});
  // Optional fields, in the order they enter the body.
  std::vector<std::pair<std::string, Opt<std::string>>> optional;
  for (const char* f : {"first_name", "last_name", "surname", "phone"})
    optional.emplace_back(f, add.text(std::string("--") + f));
  auto email = add.text("--email", {.required = true});
  auto email_verified = add.flag("--email_verified");
  for (const char* f : {"confirmation_code", "confirmation_code_made_at", "otp_secret"})
    optional.emplace_back(f, add.text(std::string("--") + f));
  auto otp_enabled = add.flag("--otp_enabled");
  add.handler([uuid, name, password, description, optional, email, email_verified, otp_enabled](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    std::optional<std::string> pw = password.get();
    if (!pw) pw = ask_password("Enter password for user " + *name.get());
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"username", *name.get()},
              {"password", or_null(pw)},
              {"description", *description.get()},
              {"email", *email.get()},
              {"email_verified", email_verified.value_or(false)},
              {"otp_enabled", otp_enabled.value_or(false)}};
    for (const auto& [field, opt] : optional)
      if (auto v = opt.get()) body[field] = *v;
    show_data(add_entity(*client, USER_COLLECTION, body));
  });
}

void user_passwords(CommandGroup& g) {
  Command& reset = g.command("reset_password", "Reset password of the user");
  auto reset_user = reset.uuid("user", {.help = "user UUID", .required = true});
  auto code = reset.text("-c,--code", {.help = "Verification code for the user"});
  auto reset_new = reset.text("-n,--new-password",
                              {.help = "New password of the user. If not provided, will be asked interactively"});
  reset.handler([reset_user, code, reset_new](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    std::string user = *reset_user.get();
    std::optional<std::string> pw = reset_new.get();
    if (!pw) pw = ask_password("Enter new password for user " + user);
    if (!pw) {
      echo("Password not provided");
      return;
    }
    Json body{{"new_password", *pw}};
    if (auto c = code.get()) body["code"] = *c;
    action_entity(*client, USER_COLLECTION, "reset_password", user, true, body);
    echo("Password reset for user " + user);
  });

  Command& change = g.command("change_password", "Change password of the user");
  auto change_user = change.uuid("user", {.help = "user UUID or username", .required = true});
  auto old_pw = change.text("-o,--old-password", {.help = "Old password of the user", .required = true});
  auto change_new = change.text("-n,--new-password",
                                {.help = "New password of the user. If not provided, will be asked interactively"});
  change.handler([change_user, old_pw, change_new](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    std::string user = *change_user.get();
    std::optional<std::string> pw = change_new.get();
    if (!pw) pw = ask_password("Enter new_password for user " + user);
    Json body{{"old_password", *old_pw.get()}, {"new_password", or_null(pw)}};
    action_entity(*client, USER_COLLECTION, "change_password", user, true, body);
    echo("Password changed for user " + user);
  });
}

void user_info(CommandGroup& g) {
  Command& info = g.command("info", "Show detailed information about the user");
  auto user_arg = info.argument("user", {.help = "user UUID or username", .required = true});
  auto output = output_option(info);
  info.handler([user_arg, output](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    Json user = get_entity(*client, USER_COLLECTION, *user_arg.get());
    std::string uuid = text_field(user, "uuid");
    Json bindings = list_entities(*client, ROLE_BINDING_COLLECTION, Json{{"user", uuid}});
    Json orgs = Json::array(), members = Json::array(), projects = Json::array();
    Json all_orgs = list_entities(*client, ORGANIZATION_COLLECTION);
    if (all_orgs.is_array())
      for (const auto& org : all_orgs) {
        std::string members_path =
            fill_collection(ORGANIZATION_MEMBER_COLLECTION, {{"organization_uuid", text_field(org, "uuid")}});
        Json found = list_entities(*client, members_path, Json{{"user", uuid}});
        if (!found.is_array() || found.empty()) continue;
        orgs.push_back(org);
        for (const auto& m : found) members.push_back(m);
      }
    for (const auto& org : orgs) {
      Json found = list_entities(*client, PROJECT_COLLECTION, Json{{"organization", text_field(org, "uuid")}});
      if (found.is_array())
        for (const auto& p : found) projects.push_back(p);
    }
    std::set<std::string> role_uuids;
    if (bindings.is_array())
      for (const auto& b : bindings) role_uuids.insert(uuid_from_ref(text_field(b, "role")));
    Json roles = Json::array();
    Json all_roles = list_entities(*client, ROLE_COLLECTION);
    if (all_roles.is_array())
      for (const auto& r : all_roles)
        if (role_uuids.count(text_field(r, "uuid"))) roles.push_back(r);
    Json result = Json::object();
    result["user"] = pick(user, {"uuid", "username", "email", "first_name", "last_name", "status"});
    result["orgs"] = pick_all(orgs, {"uuid", "name"});
    result["projects"] = pick_all(projects, {"uuid", "name", "organization"});
    result["role_bindings"] = pick_all(bindings, {"uuid", "role", "project", "user"});
    result["roles"] = roles;
    result["org_members"] = pick_all(members, {"uuid", "user", "organization", "role"});
    show_data(result, output.value_or(DEFAULT_TABLE_FORMAT));
  });
}

void user_update(CommandGroup& g) {
  Command& update = g.command("update", "Update user", {"u"});
  auto target = update.argument("uuid", {.required = true});
  std::vector<std::pair<std::string, Opt<std::string>>> fields;
  fields.emplace_back("username", update.text("-n,--name", {.help = "Username of the user"}));
  fields.emplace_back("description", update.text("-D,--description", {.help = "Description of the user"}));
  for (const char* f : {"first-name", "last-name", "surname", "phone", "email"}) {
    std::string key = f;
    std::replace(key.begin(), key.end(), '-', '_');
    fields.emplace_back(key, update.text(std::string("--") + f));
  }
  update.handler([target, fields](Invocation& inv) {
    Json body = Json::object();
    for (const auto& [key, opt] : fields)
      if (auto v = opt.get()) body[key] = *v;
    if (body.empty()) {
      echo("No data to update");
      return;
    }
    auto client = get_user_api_client(inv.obj().auth_data);
    show_data(update_entity(*client, USER_COLLECTION, *target.get(), body));
  });
}

void user_confirm_email(CommandGroup& g) {
  Command& confirm_cmd = g.command("confirm_email", "Confirm email of the user");
  auto user = confirm_cmd.uuid("user", {.help = "user UUID", .required = true});
  auto force = confirm_cmd.flag("-f,--force");
  confirm_cmd.handler([user, force](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    bool forced = force.value_or(false);
    action_entity(*client, USER_COLLECTION, forced ? "force_confirm_email" : "confirm_email", *user.get(), true,
                  Json::object());
    echo("Email " + std::string(forced ? "force" : "") + " confirmed for user " + *user.get());
  });
}

void users(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("users", "u", "user", USER_COLLECTION, user_fields()));
  user_add(g);
  user_passwords(g);
  user_info(g);
  user_update(g);
  user_confirm_email(g);
}

void introspect(CommandGroup& iam) {
  Command& cmd = iam.command("introspect", "Print introspect information", {"intro"});
  cmd.handler([](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    Json answer = client->introspect();
    Json project = answer.is_object() && answer.contains("project_id") ? answer["project_id"] : Json(nullptr);
    echo("Project: " + cell_text(project));
    if (answer.is_object() && answer.contains("permissions") && answer["permissions"].is_array()) {
      size_t i = 0;
      for (const auto& p : answer["permissions"]) echo(std::to_string(++i) + ": " + cell_text(p));
    }
  });
}

void build_iam(Command& node) {
  auto& iam = static_cast<CommandGroup&>(node);
  organizations(iam);
  organization_members(iam);
  projects(iam);
  clients(iam);
  idps(iam);
  permissions(iam);
  roles(iam);
  permission_bindings(iam);
  users(iam);
  role_bindings(iam);
  introspect(iam);
}

}  // namespace

void register_iam(CommandGroup& root) {
  root.add_command("iam", "", "iam group in the Zandrel installation", {}, true, build_iam, false, /*lazy=*/true);
}

}  // namespace zandrel
