#include "ssh/key_secrets.hpp"

#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "utils/errors.hpp"
#include "utils/log.hpp"
#include "utils/pause.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

namespace {

bool all_active(const std::vector<Json>& keys) {
  for (const auto& k : keys)
    if (!k.is_object() || k.value("status", Json()) != "ACTIVE") return false;
  return true;
}

}  // namespace

Json ssh_key_secret(const ComputeTarget& target, const std::string& key_pair_name, const std::string& public_key,
                    const std::string& user) {
  return Json{{"user", user},
              {"target_public_key", public_key},
              {"name", key_pair_name + "_for_" + target.name},
              {"uuid", random_uuid4()},
              {"target", target.target},
              {"project_id", target.project_id}};
}

Json register_ssh_key(CollectionBaseClient& client, const ComputeTarget& target, const std::string& key_pair_name,
                      const std::string& public_key, const std::string& user) {
  return client.create(SSH_KEY_COLLECTION, ssh_key_secret(target, key_pair_name, public_key, user));
}

void wait_for_ssh_keys(CollectionBaseClient& client, std::vector<Json>& ssh_keys, double check_interval,
                       int attempts) {
  for (int read = 0; !all_active(ssh_keys); ++read) {
    if (read > attempts) throw ZandrelException(SSH_KEY_TIMEOUT_MESSAGE);
    pause_for(check_interval);
    for (auto& key : ssh_keys) key = client.get(SSH_KEY_COLLECTION, key.value("uuid", std::string()));
  }
}

TemporarySshKeys::~TemporarySshKeys() { remove_all(); }

const Json& TemporarySshKeys::add(const ComputeTarget& target, const std::string& key_pair_name,
                                  const std::string& public_key, const std::string& user) {
  keys_.push_back(register_ssh_key(client_, target, key_pair_name, public_key, user));
  return keys_.back();
}

void TemporarySshKeys::wait_active(double check_interval, int attempts) {
  wait_for_ssh_keys(client_, keys_, check_interval, attempts);
}

void TemporarySshKeys::remove_all() {
  std::vector<Json> keys;
  keys.swap(keys_);
  for (const auto& key : keys) {
    const std::string uuid = key.is_object() ? key.value("uuid", std::string()) : std::string();
    if (uuid.empty()) continue;
    try {
      client_.remove(SSH_KEY_COLLECTION, uuid);
    } catch (const Abort&) {
      throw;  // the user stopped at a sign-in prompt
    } catch (const std::exception& e) {
      // Clean-up after the session: one key left behind is worth a warning,
      // not the end of the others.
      log::warning("Cannot delete the ssh key " + uuid + ": " + e.what());
    }
  }
}

}  // namespace zandrel
