/*
 * Registers node agents and realms with platform services. The agent path creates the agent
 * record, accepts an existing one, asks the service to issue a key and writes that key to disk
 * root-owned. The realm path makes a fresh UUID and secret locally and posts them to the ecosystem
 * service. Anonymous registration swallows failures and keeps the local identity, while
 * registration with an organisation token lets failures through and reads the tokens out of the
 * answer.
 */
#include "clients/registration.hpp"
#include "clients/http_errors.hpp"

#include "utils/errors.hpp"
#include "clients/collections.hpp"
#include "clients/encryptor.hpp"
#include "clients/http.hpp"
#include "utils/log.hpp"
#include "utils/root_file.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

namespace {

// Each byte becomes two lower-case characters, high nibble first; a byte of 0x3f gives "3f".
// Iterating as unsigned char keeps the shift and mask right for bytes above 127.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

void write_agent_private_key(const std::string& private_key_base64, const std::string& key_path) {
  write_root_owned_file(private_key_base64, key_path, "600");
}

// The name takes the first 8 characters of the agent UUID, or the whole UUID if it is shorter.
// Capabilities and facts are each wrapped in an object under a key of the same name.
Json agent_record(const std::string& agent_uuid, const std::string& node_uuid, const std::vector<std::string>& capabilities) {
  Json caps = Json::array();
  for (const auto& c : capabilities) caps.push_back(c);
  return Json{{"uuid", agent_uuid},
              {"name", "universal_agent_" + agent_uuid.substr(0, 8)},
              {"node", node_uuid},
              {"capabilities", Json{{"capabilities", caps}}},
              {"facts", Json{{"facts", Json::array()}}}};
}

void register_agent_and_write_key(CollectionBaseClient& client, const std::string& node_uuid, const std::string& key_path,
                                  const std::optional<std::string>& agent_uuid, const std::vector<std::string>& capabilities) {
  const std::string agent = agent_uuid.value_or(node_uuid);
  try {
    client.create(AGENT_COLLECTION, agent_record(agent, node_uuid, capabilities));
  } catch (const HttpConflict&) {
    log::debug("Agent " + agent + " is registered already");
  }
  Json answer = client.do_action(AGENT_COLLECTION, "issue_key", agent, /*invoke=*/true, Json::object());
  // The answer is checked before anything is written, so an answer without a string key leaves any
  // existing key file untouched.
  if (!answer.is_object() || !answer.contains("key") || !answer["key"].is_string())
    throw ZandrelException("The agent service issued no key for agent " + agent);
  write_agent_private_key(answer["key"].get<std::string>(), key_path);
}

RealmRegistration register_realm(const std::string& ecosystem_endpoint, const std::optional<std::string>& org_token) {
  RealmRegistration reg;
  reg.uuid = random_uuid4();
  // 64 random bytes give the 128 hex characters that the header promises.
  reg.secret = hex(random_bytes(64));

  std::string base = ecosystem_endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/api/ecosystem/v1/realms/";
  const double timeout = org_token ? ORG_REGISTRATION_TIMEOUT : ANONYMOUS_REGISTRATION_TIMEOUT;
  HttpClient http(timeout, timeout);
  HttpOptions opts;
  opts.headers = {{"Content-Type", "application/json"}};
  if (org_token) opts.headers.emplace_back("Authorization", "Bearer " + *org_token);
  opts.json = Json{{"uuid", reg.uuid}, {"secret", reg.secret}};

  HttpResponse resp;
  try {
    resp = http.post(url, opts);
  } catch (const HttpUnauthorized&) {
    if (org_token)
      throw RegistrationError("Invalid or expired organization token. Please check your org_token and try again.");
    log::debug("Realm registration refused; going on in anonymous mode");
    // The returned registration keeps its UUID and secret but has empty tokens.
    return reg;
  } catch (const HttpStatusError& e) {
    if (org_token) throw;
    log::debug(std::string("Realm registration skipped: ") + e.what());
    return reg;
  } catch (const TransportError& e) {
    if (org_token) throw;
    log::debug(std::string("Realm registration skipped: ") + e.what());
    return reg;
  }
  // An anonymous success ignores the body; only a token registration reads tokens from it.
  if (!org_token) return reg;
  Json answer;
  try {
    answer = Json::parse(resp.body);
  } catch (const Json::exception&) {
    throw ZandrelException("The ecosystem service answered the realm registration with no JSON");
  }
  if (!answer.is_object()) throw ZandrelException("The ecosystem service answered the realm registration with no object");
  // A missing token is stored as JSON null, so both keys are always present after a token
  // registration.
  reg.tokens["access_token"] = answer.value("access_token", Json(nullptr));
  reg.tokens["refresh_token"] = answer.value("refresh_token", Json(nullptr));
  return reg;
}

}  // namespace zandrel
