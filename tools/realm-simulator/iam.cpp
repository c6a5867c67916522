// Identity and access: the IAM collections, the token endpoint, `me`,
// `introspect` and the user actions (passwords, e-mail, two-factor codes).
#include "sim.hpp"

#include <algorithm>
#include <set>

namespace realm_sim {

namespace {

const std::string kUsers = "/v1/iam/users/";
const std::string kClients = "/v1/iam/clients/";
const std::string kProjects = "/v1/iam/projects/";
const std::string kRoles = "/v1/iam/roles/";
const std::string kPermissions = "/v1/iam/permissions/";
const std::string kRoleBindings = "/v1/iam/role_bindings/";
const std::string kPermissionBindings = "/v1/iam/permission_bindings/";
const std::string kOrganizations = "/v1/iam/organizations/";

// Lifetimes in seconds (4 hours and 24 hours), used when neither the settings nor the request give
// one.
constexpr double kDefaultAccessTtl = 14400;
constexpr double kDefaultRefreshTtl = 86400;

// A form or JSON argument as text; numbers keep their decimal form.
std::optional<std::string> text_arg(const json& args, const std::string& key) {
  // A null argument counts as absent; for example a number 3600 becomes "3600".
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  const json& v = args[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Returns a pointer into the record, valid only while that record is not changed or removed.
const std::string* text_field(const json& rec, const std::string& key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool password_matches(const json& user, const std::optional<std::string>& given) {
  const std::string* stored = text_field(user, "password");
  // A user with no stored password, or a request without one, never matches.
  return given && stored && *stored == *given;
}

bool otp_demanded(const json& user) {
  // Two-factor is required only when enabled and when there is a secret or at least one stored
  // code, so an enabled user with neither signs in with the password alone.
  bool has_code = text_field(user, "otp_secret") || (user.contains("otp_codes") && !user["otp_codes"].empty());
  return user.value("otp_enabled", false) && has_code;
}

bool otp_ok(const json& user, const std::string& code) {
  // Stored one-off codes are tried before the TOTP secret; a matching code is not removed here.
  if (auto it = user.find("otp_codes"); it != user.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string() && c.get<std::string>() == code) return true;
  const std::string* secret = text_field(user, "otp_secret");
  return secret && totp_accepts(*secret, code);
}

std::optional<std::string> scope_project(const std::string& scope) {
  // "project:abc" gives "abc"; any other scope, including an empty one, gives no project.
  if (scope.rfind("project:", 0) == 0) return scope.substr(8);
  return std::nullopt;
}

// The IAM client named in the path: the "default" slug or a stored client.
std::optional<Reply> check_client(const Call& call, const json* client) {
  if (client || call.id == "default") return std::nullopt;
  return error_reply(404, "not_found", "IAM client " + call.id + " not found");
}

// Absent or empty gives 0, which ttl_for treats as "not asked". The whole text must parse as a
// non-negative number: "60s" stops after two characters and is refused through refusal, with
// nullopt returned.
std::optional<double> lifetime(const json& args, const std::string& key, Reply& refusal) {
  auto t = text_arg(args, key);
  if (!t || t->empty()) return 0.0;
  try {
    size_t used = 0;
    double d = std::stod(*t, &used);
    if (used == t->size() && d >= 0) return d;
  } catch (...) {
  }
  refusal = error_reply(400, "invalid_request", "Field '" + key + "' must be a number of seconds");
  return std::nullopt;
}

Reply get_token(Sim& sim, Call& call, json* client) {
  if (auto r = check_client(call, client)) return *r;
  // Every call is counted, then counted again by grant type (an empty grant counts as "grant:").
  sim.count("token_requests");
  const json& f = call.args;
  std::string grant = text_arg(f, "grant_type").value_or("");
  sim.count("grant:" + grant);
  // A configured setting overrides the request; otherwise a positive asked value wins, and 0 falls
  // back. For example, with no setting and ttl=0 the access lifetime is 14400.
  auto ttl_for = [&](const std::optional<double>& forced, double asked, double fallback) {
    return forced ? *forced : (asked > 0 ? asked : fallback);
  };

  if (grant == "refresh_token") {
    auto token = text_arg(f, "refresh_token");
    if (!token) return error_reply(400, "invalid_request", "Field 'refresh_token' is required");
    bool expired = false;
    // An expired token is reported before an unknown one. The new pair reuses the scope and
    // lifetimes stored with the old token.
    auto info = sim.take_refresh_token(*token, expired);
    if (expired) return error_reply(400, "invalid_grant", "Refresh token has expired");
    if (!info) return error_reply(400, "invalid_grant", "Refresh token is invalid");
    json* user = sim.find(kUsers, info->user_uuid);
    if (!user || user->value("status", std::string()) != "ACTIVE")
      return error_reply(400, "invalid_grant", "The token's holder is not active");
    return Reply{200,
                 sim.issue_tokens(info->user_uuid, info->scope,
                                  ttl_for(sim.settings.access_ttl, info->access_ttl, kDefaultAccessTtl),
                                  ttl_for(sim.settings.refresh_ttl, info->refresh_ttl, kDefaultRefreshTtl)),
                 {}};
  }
  if (grant != "password" && grant != "login+password")
    return error_reply(400, "unsupported_grant_type", "Grant type '" + grant + "' is not supported");

  // The "password" grant matches only username. "login+password" matches username, login or email,
  // and the first user in record order that matches any of them is taken.
  const std::string key = grant == "password" ? "username" : "login";
  auto who = text_arg(f, key);
  if (!who || who->empty()) return error_reply(400, "invalid_request", "Field '" + key + "' is required");
  json* user = nullptr;
  for (auto& u : sim.records(kUsers)) {
    for (const char* field : {"username", "login", "email"}) {
      if (key == "username" && std::string(field) != "username") continue;
      const std::string* v = text_field(u, field);
      if (v && *v == *who) user = &u;
    }
    if (user) break;
  }
  // An unknown user and a wrong password give the same reply.
  if (!user || !password_matches(*user, text_arg(f, "password")))
    return error_reply(401, "invalid_grant", "Invalid user name or password");
  if (user->value("status", std::string()) != "ACTIVE") return error_reply(401, "invalid_grant", "The user is not active");
  if (otp_demanded(*user)) {
    // The code comes from the x-otp header, not from the form.
    auto code = call.headers.find("x-otp");
    if (code == call.headers.end() || code->second.empty())
      return error_reply(401, "invalid_client", "OTP code is required");
    if (!otp_ok(*user, code->second)) return error_reply(401, "invalid_client", "Invalid OTP code");
  }
  std::string scope = text_arg(f, "scope").value_or("");
  // A project scope must name a stored project; other scopes are passed through unchecked.
  if (auto project = scope_project(scope); project && !sim.find(kProjects, *project))
    return error_reply(400, "invalid_scope", "Unknown project " + *project);
  Reply refusal;
  // Both lifetimes are parsed before issuing, so a bad refresh_ttl refuses the whole request.
  auto ttl = lifetime(f, "ttl", refusal);
  if (!ttl) return refusal;
  auto refresh_ttl = lifetime(f, "refresh_ttl", refusal);
  if (!refresh_ttl) return refusal;
  return Reply{200,
               sim.issue_tokens((*user)["uuid"].get<std::string>(), scope,
                                ttl_for(sim.settings.access_ttl, *ttl, kDefaultAccessTtl),
                                ttl_for(sim.settings.refresh_ttl, *refresh_ttl, kDefaultRefreshTtl)),
               {}};
}

json project_of(const Identity& who) {
  auto p = scope_project(who.scope);
  return p ? json(*p) : json(nullptr);
}

// Permission names reachable from the user's role bindings that apply in the
// token's scope, plus any granted to the user directly by the seed.
std::vector<std::string> permissions_of(Sim& sim, const json& user, const Identity& who) {
  auto project = scope_project(who.scope);
  std::set<std::string> roles, names;
  for (json* b : sim.filter(kRoleBindings, "user", who.user_uuid)) {
    // A binding with no project, or a null one, applies in every scope. A project binding applies
    // only when the token's scope names that project.
    bool global = !b->contains("project") || (*b)["project"].is_null();
    if (global || (project && value_matches((*b)["project"], *project)))
      if (const std::string* r = text_field(*b, "role")) roles.insert(last_segment(*r));
  }
  // Each permission binding whose role is among the collected ones adds the name of the permission
  // it refers to, looked up by last segment.
  for (const auto& pb : sim.records(kPermissionBindings)) {
    const std::string* r = text_field(pb, "role");
    const std::string* p = text_field(pb, "permission");
    if (!r || !p || !roles.count(last_segment(*r))) continue;
    if (json* perm = sim.find(kPermissions, last_segment(*p)))
      if (const std::string* n = text_field(*perm, "name")) names.insert(*n);
  }
  if (auto it = user.find("permissions"); it != user.end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_string()) names.insert(n.get<std::string>());
  // The set keeps the names sorted and free of duplicates.
  return {names.begin(), names.end()};
}

// Reports the caller's user, presented through the users' collection spec, together with the
// token's project and scope.
Reply me(Sim& sim, Call& call, json* client) {
  if (auto r = check_client(call, client)) return *r;
  json* user = sim.find(kUsers, call.who->user_uuid);
  return Reply{200,
               json{{"user", sim.present(*sim.spec_for(kUsers), *user)},
                    {"project_id", project_of(*call.who)},
                    {"scope", call.who->scope}},
               {}};
}

// Unlike me, this returns the effective permission names for the token's scope instead of the user
// record.
Reply introspect(Sim& sim, Call& call, json* client) {
  if (auto r = check_client(call, client)) return *r;
  json* user = sim.find(kUsers, call.who->user_uuid);
  return Reply{200,
               json{{"user_uuid", call.who->user_uuid},
                    {"project_id", project_of(*call.who)},
                    {"scope", call.who->scope},
                    {"permissions", permissions_of(sim, *user, *call.who)}},
               {}};
}

Reply user_reply(Sim& sim, const json& user) { return Reply{200, sim.present(*sim.spec_for(kUsers), user), {}}; }

std::optional<Reply> require_text(const json& args, const std::string& key) {
  if (args.contains(key) && args[key].is_string() && !args[key].get<std::string>().empty()) return std::nullopt;
  return error_reply(400, "bad_request", "Field '" + key + "' is required");
}

Reply reset_password(Sim& sim, Call& call, json* user) {
  if (auto r = require_text(call.args, "new_password")) return *r;
  // The code is optional; when one is sent it must equal the stored confirmation_code.
  if (auto code = text_arg(call.args, "code")) {
    const std::string* expected = text_field(*user, "confirmation_code");
    if (!expected || *expected != *code) return error_reply(400, "invalid_code", "Invalid verification code");
  }
  (*user)["password"] = call.args["new_password"];
  return user_reply(sim, *user);
}

Reply change_password(Sim& sim, Call& call, json* user) {
  if (auto r = require_text(call.args, "new_password")) return *r;
  // The old password must match, so a user without a stored password cannot use this action.
  if (!password_matches(*user, text_arg(call.args, "old_password")))
    return error_reply(400, "invalid_password", "Old password does not match");
  (*user)["password"] = call.args["new_password"];
  return user_reply(sim, *user);
}

Reply confirm_email(Sim& sim, Call& call, json* user, bool force) {
  // The forced variant skips the code; otherwise a code is checked only when one is sent.
  if (!force) {
    if (auto code = text_arg(call.args, "code")) {
      const std::string* expected = text_field(*user, "confirmation_code");
      if (!expected || *expected != *code) return error_reply(400, "invalid_code", "Invalid confirmation code");
    }
  }
  (*user)["email_verified"] = true;
  return user_reply(sim, *user);
}

Reply enable_otp(Sim& sim, Call& call, json* user) {
  if (!password_matches(*user, text_arg(call.args, "password")))
    return error_reply(400, "invalid_password", "Password does not match");
  // The secret is only put to use once activate_otp proves the app has it.
  std::string secret = new_base32_secret();
  (*user)["otp_secret"] = secret;
  (*user)["otp_enabled"] = false;
  // Without a username, the path id labels the authenticator entry.
  std::string name = text_field(*user, "username") ? *text_field(*user, "username") : call.id;
  return Reply{200, json{{"otp_uri", "otpauth://totp/Zandrel:" + name + "?secret=" + secret + "&issuer=Zandrel"}}, {}};
}

Reply activate_otp(Sim& sim, Call& call, json* user) {
  auto code = text_arg(call.args, "code");
  const std::string* secret = text_field(*user, "otp_secret");
  // Activation fails unless enable_otp has stored a secret; after that, a valid code for that
  // secret turns two-factor on.
  if (!secret) return error_reply(400, "bad_request", "Two-factor authentication was not enabled");
  if (!code || !totp_accepts(*secret, *code)) return error_reply(400, "invalid_code", "Invalid OTP code");
  (*user)["otp_enabled"] = true;
  return user_reply(sim, *user);
}

Reply disable_otp(Sim& sim, Call& call, json* user) {
  if (!password_matches(*user, text_arg(call.args, "password")))
    return error_reply(400, "invalid_password", "Password does not match");
  (*user)["otp_enabled"] = false;
  // Clears the secret and the one-off codes, so a later enable_otp starts fresh.
  user->erase("otp_secret");
  user->erase("otp_codes");
  return user_reply(sim, *user);
}

std::optional<Reply> check_user(Sim&, Call&, json& user) {
  if (!user.contains("username") || !user["username"].is_string() || user["username"].get<std::string>().empty())
    return error_reply(400, "bad_request", "Field 'username' is required");
  // A password may be absent or null, but a number or object is refused.
  if (user.contains("password") && !user["password"].is_null() && !user["password"].is_string())
    return error_reply(400, "bad_request", "Field 'password' must be a text");
  return std::nullopt;
}

// Wraps a handler as an action with the ActionSpec defaults, which apply to every user action
// registered here.
ActionSpec invoke(std::function<Reply(Sim&, Call&, json*)> fn) {
  ActionSpec a;
  a.run = std::move(fn);
  return a;
}

}  // namespace

void register_iam(Sim& sim) {
  const json active = json{{"status", "ACTIVE"}};
  // Every collection starts with the default status ACTIVE; users replace these defaults below.
  auto row = [&](const std::string& path) {
    CollectionSpec s;
    s.path = path;
    s.defaults = active;
    return s;
  };

  sim.add_collection(row(kOrganizations));
  {
    auto s = row("/v1/iam/organizations/{organization_uuid}/members/");
    // Members are unique on user and refer to stored users.
    s.unique = {"user"};
    s.refs = {{"user", kUsers}};
    sim.add_collection(s);
  }
  {
    auto s = row(kProjects);
    s.refs = {{"organization", kOrganizations}};
    sim.add_collection(s);
  }
  sim.add_collection(row(kRoles));
  sim.add_collection(row(kPermissions));
  {
    auto s = row(kRoleBindings);
    s.refs = {{"role", kRoles}, {"user", kUsers}, {"project", kProjects}};
    sim.add_collection(s);
  }
  {
    auto s = row(kPermissionBindings);
    s.refs = {{"role", kRoles}, {"permission", kPermissions}};
    sim.add_collection(s);
  }
  {
    auto s = row("/v1/iam/idp/");
    s.refs = {{"iam_client", kClients}};
    sim.add_collection(s);
  }
  {
    auto s = row(kClients);
    s.hidden = {"secret"};
    s.unique = {"client_id"};
    ActionSpec token;
    token.run = get_token;
    token.needs_record = false;  // the "default" slug is not a stored client
    token.needs_token = false;
    s.actions["get_token"] = token;
    // me and introspect are reached by GET only, without a stored client record, like get_token.
    for (auto [name, fn] : {std::pair<const char*, Reply (*)(Sim&, Call&, json*)>{"me", me}, {"introspect", introspect}}) {
      ActionSpec a;
      a.run = fn;
      a.needs_record = false;
      a.via_get = true;
      a.via_invoke = false;
      s.actions[name] = a;
    }
    sim.add_collection(s);
  }
  {
    auto s = row(kUsers);
    // Users are named by username. Their credentials, two-factor data and directly granted
    // permissions are hidden fields.
    s.name_field = "username";
    s.hidden = {"password", "otp_secret", "otp_codes", "confirmation_code", "permissions"};
    // The user defaults replace the shared ones, so status ACTIVE is listed again.
    s.defaults = json{{"status", "ACTIVE"}, {"email_verified", false}, {"otp_enabled", false}};
    s.on_create = check_user;
    s.on_update = check_user;
    s.actions["reset_password"] = invoke(reset_password);
    s.actions["change_password"] = invoke(change_password);
    s.actions["confirm_email"] = invoke([](Sim& sm, Call& c, json* u) { return confirm_email(sm, c, u, false); });
    s.actions["force_confirm_email"] = invoke([](Sim& sm, Call& c, json* u) { return confirm_email(sm, c, u, true); });
    s.actions["enable_otp"] = invoke(enable_otp);
    s.actions["activate_otp"] = invoke(activate_otp);
    s.actions["disable_otp"] = invoke(disable_otp);
    sim.add_collection(s);
  }
}

}  // namespace realm_sim
