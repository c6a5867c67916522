// `iam users`: users, their passwords, e-mail confirmation and what a user
// belongs to.
#include <algorithm>
#include <set>

#include "commands/iam/iam.hpp"
#include "commands/base/template_output.hpp"
#include "template/template_engine.hpp"

namespace zandrel {

namespace {

// Column titles for user tables. First and last name go through text_or_empty instead of a bare
// key.
FieldsMap user_fields() {
  return {{"UUID", "uuid"},
          {"Username", "username"},
          {"First Name", text_or_empty("first_name")},
          {"Last Name", text_or_empty("last_name")},
          {"Email", "email"},
          {"Status", "status"}};
}

// Registers `users add`, which builds a user from options and prompts for the password when none
// is given.
void user_add(CommandGroup& g) {
  Command& add = g.command("add", "Add a new user", {"a"});
  auto uuid = uuid_option(add, "user");
  auto name = add.text("-n,--name", {.help = "Name of the user", .default_value = "test_user"});
  auto password = add.text("-p,--password",
                           {.help = "Password of the user. If not provided, will be asked interactively"});
  auto description = add.text("-D,--description", {.help = "Description of the user", .default_value = ""});
  // Optional fields, in the order they enter the body.
  std::vector<std::pair<std::string, Opt<std::string>>> optional;
  // These options keep their underscores (--first_name), unlike the hyphenated ones of `update`.
  for (const char* f : {"first_name", "last_name", "surname", "phone"})
    optional.emplace_back(f, add.text(std::string("--") + f));
  auto email = add.text("--email", {.required = true});
  auto email_verified = add.flag("--email_verified");
  // These three also join the optional list, after the four above.
  for (const char* f : {"confirmation_code", "confirmation_code_made_at", "otp_secret"})
    optional.emplace_back(f, add.text(std::string("--") + f));
  auto otp_enabled = add.flag("--otp_enabled");
  // Handler for `add`: each option is read when it runs.
  add.handler([uuid, name, password, description, optional, email, email_verified, otp_enabled](Invocation& inv) {
    auto client = inv.api();
    std::optional<std::string> pw = password.get();
    // The prompt is used only when -p is missing. If it also yields nothing, or_null makes the
    // password a JSON null.
    if (!pw) pw = ask_password(inv.io(), "Enter password for user " + *name.get());
    // Unset flags count as false, so both booleans are always present in the body.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"username", *name.get()},
              {"password", or_null(pw)},
              {"description", *description.get()},
              {"email", *email.get()},
              {"email_verified", email_verified.value_or(false)},
              {"otp_enabled", otp_enabled.value_or(false)}};
    // Optional fields are added only when given, after the fixed keys, in the order they were
    // registered.
    for (const auto& [field, opt] : optional)
      if (auto v = opt.get()) body[field] = *v;
    // The record is created with add_entity, and show_data prints what the server returns.
    show_data(inv.io(), add_entity(*client, USER_COLLECTION, body));
  });
}

// Registers `reset_password` and `change_password`. Both send an action on the user record and
// confirm with a message.
void user_passwords(CommandGroup& g) {
  Command& reset = g.command("reset_password", "Reset password of the user");
  auto reset_user = reset.uuid("user", {.help = "user UUID", .required = true});
  auto code = reset.text("-c,--code", {.help = "Verification code for the user"});
  auto reset_new = reset.text("-n,--new-password",
                              {.help = "New password of the user. If not provided, will be asked interactively"});
  reset.handler([reset_user, code, reset_new](Invocation& inv) {
    auto client = inv.api();
    std::string user = *reset_user.get();
    std::optional<std::string> pw = reset_new.get();
    // Prompts only when -n is missing.
    if (!pw) pw = ask_password(inv.io(), "Enter new password for user " + user);
    // If the prompt also gives nothing, a message is printed and no request is sent.
    if (!pw) {
      echo(inv.io(), "Password not provided");
      return;
    }
    Json body{{"new_password", *pw}};
    // The verification code is sent only when -c is given.
    if (auto c = code.get()) body["code"] = *c;
    // The new password goes to the user's "reset_password" action, addressed by the UUID as typed.
    action_entity(*client, USER_COLLECTION, "reset_password", user, true, body);
    echo(inv.io(), "Password reset for user " + user);
  });

  Command& change = g.command("change_password", "Change password of the user");
  auto change_user = change.uuid("user", {.help = "user UUID or username", .required = true});
  auto old_pw = change.text("-o,--old-password", {.help = "Old password of the user", .required = true});
  auto change_new = change.text("-n,--new-password",
                                {.help = "New password of the user. If not provided, will be asked interactively"});
  change.handler([change_user, old_pw, change_new](Invocation& inv) {
    auto client = inv.api();
    std::string user = *change_user.get();
    std::optional<std::string> pw = change_new.get();
    if (!pw) pw = ask_password(inv.io(), "Enter new_password for user " + user);
    // The old password is required by the parser. A missing new password, after the prompt, goes
    // out as null.
    Json body{{"old_password", *old_pw.get()}, {"new_password", or_null(pw)}};
    // The body goes to the user's "change_password" action.
    action_entity(*client, USER_COLLECTION, "change_password", user, true, body);
    echo(inv.io(), "Password changed for user " + user);
  });
}

// `iam users info`: the user with the organisations, projects, role
// bindings, roles and memberships that name it.
struct UserInfoOptions {
  std::string user;  // UUID or user name
  // Table output unless --output names another format.
  std::string output = DEFAULT_TABLE_FORMAT;
};

// Gathers everything that names one user. It reads the user's role bindings, scans each
// organisation's members for the user, and lists the projects of the organisations that matched.
// It then keeps the roles named by the bindings and prints one object with six keys, through a
// template or show_data.
void user_info_cmd(Invocation& inv, const UserInfoOptions& o) {
  // A broken template is reported before any request is sent.
  auto tpl = is_template_output(o.output) ? load_output_template(o.output) : nullptr;
  auto client = inv.api();
  // The user may be given by name or UUID; every later filter uses the UUID read from the record.
  Json user = get_entity(*client, USER_COLLECTION, o.user);
  std::string uuid = text_field(user, "uuid");
  Json bindings = list_entities(*client, ROLE_BINDING_COLLECTION, Json{{"user", uuid}});
  Json orgs = Json::array(), members = Json::array(), projects = Json::array();
  // Every organisation is listed. Then one member query per organisation runs, so the request
  // count grows with the number of organisations.
  Json all_orgs = list_entities(*client, ORGANIZATION_COLLECTION);
  if (all_orgs.is_array())
    for (const auto& org : all_orgs) {
      // Builds the member collection path for this organisation from its UUID.
      std::string members_path =
          fill_collection(ORGANIZATION_MEMBER_COLLECTION, {{"organization_uuid", text_field(org, "uuid")}});
      Json found = list_entities(*client, members_path, Json{{"user", uuid}});
      // Organisations where the user has no membership, or whose answer is not an array, are left
      // out.
      if (!found.is_array() || found.empty()) continue;
      orgs.push_back(org);
      for (const auto& m : found) members.push_back(m);
    }
  // Projects are fetched only for organisations the user belongs to, one request each.
  for (const auto& org : orgs) {
    Json found = list_entities(*client, PROJECT_COLLECTION, Json{{"organization", text_field(org, "uuid")}});
    if (found.is_array())
      for (const auto& p : found) projects.push_back(p);
  }
  // The set drops repeats: three bindings to the same role give one role entry.
  std::set<std::string> role_uuids;
  if (bindings.is_array())
    for (const auto& b : bindings) role_uuids.insert(uuid_from_ref(text_field(b, "role")));
  Json roles = Json::array();
  // Roles are matched on the client side against the full role list.
  Json all_roles = list_entities(*client, ROLE_COLLECTION);
  if (all_roles.is_array())
    for (const auto& r : all_roles)
      if (role_uuids.count(text_field(r, "uuid"))) roles.push_back(r);
  Json result = Json::object();
  // pick and pick_all keep only the listed keys of each record. The roles are passed through
  // whole.
  result["user"] = pick(user, {"uuid", "username", "email", "first_name", "last_name", "status"});
  result["orgs"] = pick_all(orgs, {"uuid", "name"});
  result["projects"] = pick_all(projects, {"uuid", "name", "organization"});
  result["role_bindings"] = pick_all(bindings, {"uuid", "role", "project", "user"});
  result["roles"] = roles;
  result["org_members"] = pick_all(members, {"uuid", "user", "organization", "role"});
  if (tpl) print_template(inv.io(), *tpl, result);
  else show_data(inv.io(), result, o.output);
}

// Registers `users info`, which takes a name or UUID and an output format.
void user_info(CommandGroup& g) {
  Command& info = g.command("info", "Show detailed information about the user");
  auto user_arg = info.argument("user", {.help = "user UUID or username", .required = true});
  auto output = output_option(info);
  info.handler([user_arg, output](Invocation& inv) {
    // Packs the parsed values into UserInfoOptions, filling the table format when --output is
    // absent.
    user_info_cmd(inv, {.user = *user_arg.get(), .output = output.value_or(DEFAULT_TABLE_FORMAT)});
  });
}

// Registers `users update`, which sends only the given fields and refuses to send an empty change.
void user_update(CommandGroup& g) {
  Command& update = g.command("update", "Update user", {"u"});
  auto target = update.argument("uuid", {.required = true});
  std::vector<std::pair<std::string, Opt<std::string>>> fields;
  fields.emplace_back("username", update.text("-n,--name", {.help = "Username of the user"}));
  fields.emplace_back("description", update.text("-D,--description", {.help = "Description of the user"}));
  // Hyphenated option names map to underscore keys: --first-name fills "first_name".
  for (const char* f : {"first-name", "last-name", "surname", "phone", "email"}) {
    std::string key = f;
    std::replace(key.begin(), key.end(), '-', '_');
    fields.emplace_back(key, update.text(std::string("--") + f));
  }
  update.handler([target, fields](Invocation& inv) {
    Json body = Json::object();
    for (const auto& [key, opt] : fields)
      if (auto v = opt.get()) body[key] = *v;
    // When no field is given the command prints a message and makes no request.
    if (body.empty()) {
      echo(inv.io(), "No data to update");
      return;
    }
    auto client = inv.api();
    show_data(inv.io(), update_entity(*client, USER_COLLECTION, *target.get(), body));
  });
}

// Registers `confirm_email`; with -f it runs the force variant of the action.
void user_confirm_email(CommandGroup& g) {
  Command& confirm_cmd = g.command("confirm_email", "Confirm email of the user");
  auto user = confirm_cmd.uuid("user", {.help = "user UUID", .required = true});
  auto force = confirm_cmd.flag("-f,--force");
  confirm_cmd.handler([user, force](Invocation& inv) {
    auto client = inv.api();
    bool forced = force.value_or(false);
    // The flag picks the action name: "force_confirm_email" when forced, otherwise
    // "confirm_email".
    action_entity(*client, USER_COLLECTION, forced ? "force_confirm_email" : "confirm_email", *user.get(), true,
                  Json::object());
    // A forced run prints, for example, "Email force confirmed for user <uuid>".
    echo(inv.io(), "Email " + std::string(forced ? "force" : "") + " confirmed for user " + *user.get());
  });
}

}  // namespace

// Builds the generic `users` group, then adds the user-specific commands in this order.
void add_users(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("users", "u", "user", USER_COLLECTION, user_fields()));
  user_add(g);
  user_passwords(g);
  user_info(g);
  user_update(g);
  user_confirm_email(g);
}

}  // namespace zandrel
