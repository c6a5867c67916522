// What a stand's bootstrap talks to besides the realm's collections: node
// agents that are issued keys. The ecosystem service is in ecosystem.cpp.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "sim.hpp"

namespace realm_sim {

namespace {

constexpr const char* kAgents = "/v1/ua/agents/";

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

}  // namespace

void register_stands(Sim& sim) {
  CollectionSpec agents;
  agents.path = kAgents;
  agents.hidden = {"key"};
  ActionSpec issue;
  issue.run = issue_key;
  agents.actions["issue_key"] = issue;
  sim.add_collection(agents);
}

}  // namespace realm_sim
