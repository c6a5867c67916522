// The ecosystem service: new realms register themselves (anonymously or with
// an organisation token), and signed-in users list, add and delete realms.
#include "sim.hpp"

namespace realm_sim {

namespace {

constexpr const char* kOrgTokens = "/api/ecosystem/v1/organization_tokens/";
constexpr const char* kFaults = "/api/ecosystem/v1/faults/";
constexpr const char* kRealms = "/api/ecosystem/v1/realms/";

// The first fault record whose name matches decides the reply; its status defaults to 500. With no
// match the call goes on.
std::optional<Reply> injected_fault(Sim& sim, const std::string& name) {
  for (json* fault : sim.filter(kFaults, "name", name))
    return error_reply(fault->value("status", 500), "fault", "Injected failure");
  return std::nullopt;
}

// A registration carries the realm's own `secret` and the organisation token
// (if any) instead of a user's token.
Reply register_realm(Sim& sim, Call& call) {
  if (auto fault = injected_fault(sim, "realms")) return *fault;
  // An empty body is parsed as "null". Malformed JSON yields a discarded value because exceptions
  // are off. Neither is an object, so both get a 400.
  auto body = json::parse(call.body.empty() ? std::string("null") : call.body, nullptr, false);
  if (!body.is_object() || !body.contains("uuid") || !body.contains("secret"))
    return error_reply(400, "bad_request", "uuid and secret are required");
  std::string token;
  auto auth = call.headers.find("authorization");
  // The "Bearer " prefix is matched case-insensitively; substr keeps headers shorter than 7
  // characters from throwing.
  if (auth != call.headers.end() && to_lower(auth->second.substr(0, 7)) == "bearer ") token = auth->second.substr(7);
  json org = nullptr;
  if (!token.empty()) {
    // An unknown token is refused. A known one gives the realm that token record's name as its
    // organisation, or null if the record has none.
    auto known = sim.filter(kOrgTokens, "token", token);
    if (known.empty()) return error_reply(401, "invalid_token", "Invalid or expired organization token");
    org = known.front()->value("name", json(nullptr));
  }
  // A uuid "1234abcd-..." names the realm "realm-1234abcd". A non-string uuid is used in its
  // dumped JSON form.
  std::string uuid = body["uuid"].is_string() ? body["uuid"].get<std::string>() : body["uuid"].dump();
  json realm{{"uuid", body["uuid"]},
             {"name", "realm-" + uuid.substr(0, 8)},
             {"kind", org.is_null() ? "ANONYMOUS" : "REGISTERED"},
             {"secret", body["secret"]},
             {"organization", org},
             {"domain", nullptr},
             {"status", "ACTIVE"}};
  // Stored directly with status ACTIVE and the fields built here, not through the collection's
  // create path.
  sim.insert_raw(kRealms, realm);
  json answer{{"uuid", body["uuid"]}};
  // Only registrations with an organisation token get an access and refresh token pair; anonymous
  // ones get just the uuid back.
  if (!token.empty()) {
    answer["access_token"] = "eco-access-" + random_hex(16);
    answer["refresh_token"] = "eco-refresh-" + random_hex(16);
  }
  return Reply{201, answer, {}};
}

// Only a POST whose body has a secret is a registration. A GET may first hit the "realm_listing"
// fault. Everything else goes to the generic collection handling.
Reply realms(Sim& sim, Call& call) {
  if (call.method == "POST") {
    auto body = json::parse(call.body.empty() ? std::string("null") : call.body, nullptr, false);
    if (body.is_object() && body.contains("secret")) return register_realm(sim, call);
  }
  if (call.method == "GET")
    if (auto fault = injected_fault(sim, "realm_listing")) return *fault;
  return sim.handle_collection(call);
}

// A realm added by a user: managed by the service, so it starts "NEW".
std::optional<Reply> check_new_realm(Sim&, Call&, json& realm) {
  // A realm added by a user must be MANAGED with a non-empty name and admin password. The node
  // sizes are optional but must be integers if present.
  for (const char* key : {"name", "kind", "admin_password"})
    if (!realm.contains(key) || !realm[key].is_string() || realm[key].get<std::string>().empty())
      return error_reply(400, "bad_request", std::string("Field '") + key + "' is required");
  if (realm["kind"] != "MANAGED") return error_reply(400, "bad_request", "Field 'kind' must be MANAGED");
  for (const char* key : {"node_cores", "node_ram", "node_root_disk_size"})
    if (realm.contains(key) && !realm[key].is_number_integer())
      return error_reply(400, "bad_request", std::string("Field '") + key + "' must be an integer");
  return std::nullopt;
}

}  // namespace

// Organisation tokens and faults are plain collections that tests seed. The realm route is
// replaced so that registrations can bypass check_new_realm.
void register_ecosystem(Sim& sim) {
  for (const char* path : {kOrgTokens, kFaults}) {
    CollectionSpec s;
    s.path = path;
    sim.add_collection(s);
  }
  CollectionSpec realm_spec;
  realm_spec.path = kRealms;
  realm_spec.hidden = {"secret", "admin_password"};
  realm_spec.defaults = json{{"domain", nullptr}, {"status", "NEW"}};
  realm_spec.on_create = check_new_realm;
  sim.add_collection(realm_spec);
  sim.routes[kRealms] = realms;
}

}  // namespace realm_sim
