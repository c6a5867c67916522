// SSH key secrets: a public key registered for a compute target in the
// platform's secret service, usable once the platform reports it "ACTIVE".
#pragma once
#include <string>
#include <vector>

#include "ssh/targets.hpp"
#include "utils/json.hpp"

namespace zandrel {

class CollectionBaseClient;

inline constexpr const char* DEFAULT_SSH_USER = "ubuntu";
inline constexpr const char* SSH_KEY_TIMEOUT_MESSAGE = "Timeout waiting for waiting ACTIVE status for ssh keys";

// The record sent for one target: user, public key, name
// "{key_pair_name}_for_{target name}", a fresh UUID, the target object and
// the target's project.
Json ssh_key_secret(const ComputeTarget& target, const std::string& key_pair_name, const std::string& public_key,
                    const std::string& user);

// POSTs that record; the platform's answer.
Json register_ssh_key(CollectionBaseClient& client, const ComputeTarget& target, const std::string& key_pair_name,
                      const std::string& public_key, const std::string& user);

// Waits until every key record is "ACTIVE", reading each again by UUID
// every `check_interval` seconds (scaled by ZANDREL_PAUSE_SCALE); after
// `attempts` + 1 reads it fails with SSH_KEY_TIMEOUT_MESSAGE. `ssh_keys`
// holds the latest records afterwards.
void wait_for_ssh_keys(CollectionBaseClient& client, std::vector<Json>& ssh_keys, double check_interval = 1.0,
                       int attempts = 20);

// Key secrets that live only as long as one command: every key registered
// through it is deleted when it goes away, also after a failure.
class TemporarySshKeys {
public:
  explicit TemporarySshKeys(CollectionBaseClient& client) : client_(client) {}
  ~TemporarySshKeys();
  TemporarySshKeys(const TemporarySshKeys&) = delete;
  TemporarySshKeys& operator=(const TemporarySshKeys&) = delete;

  const Json& add(const ComputeTarget& target, const std::string& key_pair_name, const std::string& public_key,
                  const std::string& user);
  void wait_active(double check_interval = 1.0, int attempts = 20);
  const std::vector<Json>& keys() const { return keys_; }
  // Deletes every registered key now; a key that cannot be deleted is
  // reported as a warning and the others are still deleted.
  void remove_all();

private:
  CollectionBaseClient& client_;
  std::vector<Json> keys_;
};

}  // namespace zandrel
