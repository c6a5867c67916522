// Identities of nodes and realms: a node agent's registration with its key
// written root-owned, and a new realm's registration with the ecosystem
// service, anonymously or with an organisation token.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "clients/collection_client.hpp"
#include "utils/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

inline constexpr double ANONYMOUS_REGISTRATION_TIMEOUT = 10.0;
inline constexpr double ORG_REGISTRATION_TIMEOUT = 300.0;

// The agent key (base64 text, unchanged) root-owned with mode 600.
void write_agent_private_key(const std::string& private_key_base64, const std::string& key_path);

// Creates the agent record (an existing one is fine), has the service issue
// the node's key and writes it to `key_path`. The agent UUID defaults to the
// node's.
void register_agent_and_write_key(CollectionBaseClient& client, const std::string& node_uuid, const std::string& key_path,
                                  const std::optional<std::string>& agent_uuid = std::nullopt,
                                  const std::vector<std::string>& capabilities = {});

// The agent record sent on registration.
Json agent_record(const std::string& agent_uuid, const std::string& node_uuid, const std::vector<std::string>& capabilities);

struct RealmRegistration {
  std::string uuid;
  std::string secret;  // 128 lower-case hex characters
  Json tokens = Json::object();  // `access_token`, `refresh_token` when registered with a token
};

// The ecosystem service refused the organisation token.
class RegistrationError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// Without a token any failure of the service is skipped (anonymous mode, no
// tokens); with one a rejected token raises RegistrationError and other
// failures pass on.
RealmRegistration register_realm(const std::string& ecosystem_endpoint, const std::optional<std::string>& org_token);

}  // namespace zandrel
