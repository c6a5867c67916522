// Names offered by shell completion for the options and arguments that
// take them. Completion runs on every Tab: it must never ask, never sign
// in, never print an error and never keep the shell waiting.
#include "cli/complete.hpp"

#include <cstdlib>

#include "clients/http.hpp"
#include "clients/iam_auth.hpp"
#include "settings/config.hpp"
#include "settings/final_values.hpp"
#include "utils/json_read.hpp"
#include "utils/safe_text.hpp"

namespace zandrel {

namespace {

// The longest the realm may take to answer: a Tab must feel immediate.
constexpr double kRealmBudgetSeconds = 0.3;
constexpr size_t kLargestAnswer = size_t(8) << 20;

std::optional<std::string> typed_value(const TypedOptions& typed, const std::string& name) {
  auto it = typed.find(name);
  if (it == typed.end()) return std::nullopt;
  return it->second;
}

// What the shell hands over is the word as typed: "~/" is not expanded yet.
std::string config_path(const TypedOptions& typed) {
  std::string path = typed_value(typed, "config").value_or(default_config_path());
  if (path.rfind("~/", 0) == 0)
    if (const char* home = std::getenv("HOME")) path = home + path.substr(1);
  return path;
}

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  if (map.is_object())
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

std::string realm_name(const Json& cfg, const TypedOptions& typed) {
  if (auto r = typed_value(typed, "realm")) return *r;
  Json current = get_current_realm(cfg);
  return current.is_string() ? current.get<std::string>() : "";
}

// The names (or UUIDs) of the records of `collection`, asked with the token
// the cache holds for the chosen realm and context, or one configured.
std::vector<std::string> record_names(const Json& cfg, const std::string& collection, bool uuids,
                                      const TypedOptions& typed) {
  std::string realm_key = realm_name(cfg, typed);
  Json realm = get_realm(cfg, realm_key);
  Json context = get_context(realm, typed_value(typed, "context").value_or(""), realm_key);
  GlobalInputs in;
  in.endpoint = typed_value(typed, "endpoint");
  in.user = typed_value(typed, "user");
  in.login = typed_value(typed, "login");
  in.access_token = typed_value(typed, "access-token");
  in.project_id = typed_value(typed, "project-id");
  FinalValues fv = resolve_final_values(in, cfg, realm, context);

  std::string token = fv.access_token.value_or("");
  if (token.empty()) {
    std::string identity = fv.username && !fv.username->empty() ? *fv.username : fv.login.value_or("");
    std::string scope = fv.project_id && !fv.project_id->empty() ? project_scope(*fv.project_id) : empty_scope();
    if (identity.empty() || realm_key.empty()) return {};
    TokenOrigin origin{fv.endpoint, configured_logins(cfg)};
    auto cached = TokenCache().load_tokens(identity, realm_key, scope, &origin);
    if (!cached || !cached->access_token || cached->access_token->empty()) return {};
    token = *cached->access_token;
  }

  HttpClient http(kRealmBudgetSeconds, kRealmBudgetSeconds, 1);
  http.set_total_timeout(kRealmBudgetSeconds);
  http.set_max_body_bytes(kLargestAnswer);
  std::string base = fv.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpOptions opts;
  opts.headers = {{"Authorization", "Bearer " + token}};
  opts.carries_credentials = true;
  Json records = parse_json(http.get(base + collection, opts).body);
  std::vector<std::string> out;
  if (!records.is_array()) return out;
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    // Users are named by their user name.
    const char* field = uuids ? "uuid" : r.contains("name") ? "name" : "username";
    if (r.contains(field) && r[field].is_string()) out.push_back(r[field].get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<std::string> configured_or_realm_names(const std::string& source, bool uuids, const TypedOptions& typed) {
  std::vector<std::string> names;
  try {
    Json cfg = load_config([](const std::string&) { return false; }, config_path(typed), /*silent=*/true);
    if (source == "realm") names = keys_of(cfg.is_object() ? cfg.value("realms", Json::object()) : Json());
    else if (source == "context") names = keys_of(get_realm(cfg, realm_name(cfg, typed)).value("contexts", Json::object()));
    else if (source.find('{') == std::string::npos) names = record_names(cfg, source, uuids, typed);
  } catch (...) {
    return {};
  }
  // One name a line: a name the shell would split or a terminal would obey
  // is not offered.
  std::erase_if(names, [](const std::string& n) { return n.empty() || !is_printable(n, false) || n.find(' ') != std::string::npos; });
  return names;
}

}  // namespace zandrel
