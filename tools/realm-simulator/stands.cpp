// What a stand's bootstrap talks to besides the realm's collections: node
// agents that are issued keys, and the ecosystem service that registers new
// realms (anonymously or with an organisation token).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sim.hpp"

namespace realm_sim {

namespace {

constexpr const char* kAgents = "/v1/ua/agents/";
constexpr const char* kOrgTokens = "/api/ecosystem/v1/organization_tokens/";
constexpr const char* kFaults = "/api/ecosystem/v1/faults/";
constexpr const char* kRealms = "/api/ecosystem/v1/realms/";

std::string random_base64(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(n));
  return out;
}

// A fresh 32-byte key each time, kept (hidden) on the agent.
Reply issue_key(Sim&, Call&, json* agent) {
  std::string key = random_base64(32);
  (*agent)["key"] = key;
  return Reply{200, json{{"key", key}}, {}};
}

Reply register_realm(Sim& sim, Call& call) {
  if (call.method != "POST") return error_reply(405, "method_not_allowed", "Method " + call.method + " not allowed");
  for (json* fault : sim.filter(kFaults, "name", "realms"))
    return error_reply(fault->value("status", 500), "fault", "Injected failure");
  auto body = json::parse(call.body.empty() ? std::string("null") : call.body, nullptr, false);
  if (!body.is_object() || !body.contains("uuid") || !body.contains("secret"))
    return error_reply(400, "bad_request", "uuid and secret are required");
  std::string token;
  auto auth = call.headers.find("authorization");
  if (auth != call.headers.end() && to_lower(auth->second.substr(0, 7)) == "bearer ") token = auth->second.substr(7);
  json org = nullptr;
  if (!token.empty()) {
    auto known = sim.filter(kOrgTokens, "token", token);
    if (known.empty()) return error_reply(401, "invalid_token", "Invalid or expired organization token");
    org = known.front()->value("name", json(nullptr));
  }
  json realm{{"uuid", body["uuid"]}, {"secret", body["secret"]}, {"organization", org}};
  sim.insert_raw(kRealms, realm);
  json answer{{"uuid", body["uuid"]}};
  if (!token.empty()) {
    answer["access_token"] = "eco-access-" + random_hex(16);
    answer["refresh_token"] = "eco-refresh-" + random_hex(16);
  }
  return Reply{201, answer, {}};
}

}  // namespace

void register_stands(Sim& sim) {
  CollectionSpec agents;
  agents.path = kAgents;
  agents.hidden = {"key"};
  ActionSpec issue;
  issue.run = issue_key;
  agents.actions["issue_key"] = issue;
  sim.add_collection(agents);

  for (const char* path : {kOrgTokens, kFaults, kRealms}) {
    CollectionSpec s;
    s.path = path;
    if (std::string(path) == kRealms) s.hidden = {"secret"};
    sim.add_collection(s);
  }
  sim.routes[kRealms] = register_realm;
}

}  // namespace realm_sim
