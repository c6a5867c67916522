// Secrets: SSH keys registered for a compute target. A new key is "NEW" and
// turns "ACTIVE" after a few reads of it by UUID (settings.ssh_key_reads, 2
// unless set; negative: never), as the platform does once the key is placed
// on the machines.
#include "sim.hpp"

namespace realm_sim {

namespace {

constexpr const char* kSshKeys = "/v1/secret/ssh_keys/";
constexpr long long kReadsUntilActive = 2;

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

std::optional<Reply> check_target(Sim& sim, const json& target) {
  if (!target.is_object() || !target.contains("kind") || !target["kind"].is_string())
    return bad("Field 'target' must be an object with a 'kind'");
  const std::string kind = target["kind"].get<std::string>();
  const char* collection = kind == "node" ? "/v1/compute/nodes/" : kind == "node_set" ? "/v1/compute/sets/" : nullptr;
  if (!collection) return bad("Unknown target kind " + target["kind"].dump());
  if (!target.contains(kind) || !target[kind].is_string() || !sim.find(collection, last_segment(target[kind].get<std::string>())))
    return bad("Field 'target." + kind + "' must name an existing " + kind);
  return std::nullopt;
}

std::optional<Reply> on_create(Sim& sim, Call&, json& rec) {
  for (const char* k : {"user", "project_id"})
    if (!rec.contains(k) || !rec[k].is_string()) return bad(std::string("Field '") + k + "' is required");
  if (auto r = check_target(sim, rec.value("target", json()))) return r;
  if (rec.contains("target_public_key") && !rec["target_public_key"].is_string())
    return bad("Field 'target_public_key' must be a text");
  long long reads = sim.settings.ssh_key_reads ? static_cast<long long>(*sim.settings.ssh_key_reads) : kReadsUntilActive;
  start_activation(rec, "NEW", reads);
  return std::nullopt;
}

}  // namespace

void register_secret(Sim& sim) {
  CollectionSpec keys;
  keys.path = kSshKeys;
  keys.hidden = {"sim_reads_left"};
  keys.on_create = on_create;
  keys.on_read = count_read_to_active;
  sim.add_collection(keys);
}

}  // namespace realm_sim
