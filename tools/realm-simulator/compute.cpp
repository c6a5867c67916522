// Compute: nodes and node sets. A created or rebuilt machine is
// "IN_PROGRESS" and turns "ACTIVE" after a few reads of it (the hidden
// `sim_reads_left`, 2 unless a seed says otherwise), so that clients that
// wait for it poll a known number of times.
#include "sim.hpp"

namespace realm_sim {

namespace {

// The node collection path; on_create also uses it to count the stored nodes when picking an
// address.
constexpr const char* kNodes = "/v1/compute/nodes/";
// Passed to start_activation as the number of reads after which a machine turns ACTIVE.
constexpr int kReadsUntilActive = 2;

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

// Only JSON integers pass: 4.0, "4" and 0 are all rejected.
bool positive_int(const json& rec, const std::string& key) {
  return rec.contains(key) && rec[key].is_number_integer() && rec[key].get<long long>() > 0;
}

// A disk needs a positive integer size and a non-empty string image. The where text starts the
// error message.
std::optional<Reply> check_disk(const json& disk, const std::string& where) {
  if (!disk.is_object() || !positive_int(disk, "size") || !disk.contains("image") || !disk["image"].is_string() ||
      disk["image"].get<std::string>().empty())
    return bad(where + " needs a positive 'size' and an 'image'");
  return std::nullopt;
}

// There are two accepted kinds. For "root_disk" the spec object itself is the disk. For "disks"
// there must be a non-empty array, and the first bad disk's reply is returned.
std::optional<Reply> check_disk_spec(const json& spec) {
  if (!spec.is_object() || !spec.contains("kind")) return bad("Field 'disk_spec' must be an object with a 'kind'");
  if (spec["kind"] == "root_disk") return check_disk(spec, "The root disk");
  if (spec["kind"] != "disks") return bad("Unknown disk spec kind " + spec["kind"].dump());
  if (!spec.contains("disks") || !spec["disks"].is_array() || spec["disks"].empty())
    return bad("Field 'disk_spec.disks' must be a list of disks");
  for (const auto& d : spec["disks"])
    if (auto r = check_disk(d, "Every disk")) return r;
  return std::nullopt;
}

// Both nodes and sets must have project_id, cores and ram. A missing disk_spec becomes null and is
// refused by check_disk_spec.
std::optional<Reply> check_machine(const json& rec, bool is_set) {
  if (!rec.contains("project_id") || !rec["project_id"].is_string()) return bad("Field 'project_id' is required");
  for (const char* k : {"cores", "ram"})
    if (!positive_int(rec, k)) return bad(std::string("Field '") + k + "' must be a positive integer");
  // Only sets carry replicas, and 0 is allowed.
  if (is_set && !(rec.contains("replicas") && rec["replicas"].is_number_integer() && rec["replicas"].get<long long>() >= 0))
    return bad("Field 'replicas' must be an integer of at least 0");
  return check_disk_spec(rec.value("disk_spec", json()));
}

// Hook for a new machine and for a rebuild; both start the countdown in the IN_PROGRESS state.
void start_building(json& rec) { start_activation(rec, "IN_PROGRESS", kReadsUntilActive); }

RecordHook on_create(bool is_set) {
  return [is_set](Sim& sim, Call&, json& rec) -> std::optional<Reply> {
    if (auto r = check_machine(rec, is_set)) return r;
    start_building(rec);
    if (is_set) rec["node_type"] = "VM";
    else rec["default_network"] = json{{"ipv4", "10.20.0." + std::to_string(sim.records(kNodes).size() % 250 + 2)}};
    return std::nullopt;
  };
}

// A change of size or disks rebuilds the machine.
RecordHook on_update(bool is_set) {
  return [is_set](Sim& sim, Call& call, json& rec) -> std::optional<Reply> {
    if (auto r = check_machine(rec, is_set)) return r;
    // When no stored record is found, no rebuild starts. value() with a null fallback makes a
    // field absent on both sides count as unchanged.
    json* before = sim.find(call.collection, call.id);
    for (const char* k : {"cores", "ram", "disk_spec", "replicas"})
      if (before && rec.value(k, json()) != before->value(k, json())) {
        start_building(rec);
        break;
      }
    return std::nullopt;
  };
}

}  // namespace

// Nodes and sets share the checks and the countdown, told apart only by is_set.
// count_read_to_active advances the hidden sim_reads_left on each read.
void register_compute(Sim& sim) {
  for (bool is_set : {false, true}) {
    CollectionSpec s;
    s.path = is_set ? "/v1/compute/sets/" : kNodes;
    s.unique_name = false;
    s.hidden = {"sim_reads_left"};
    s.on_create = on_create(is_set);
    s.on_update = on_update(is_set);
    s.on_read = count_read_to_active;
    sim.add_collection(s);
  }
}

}  // namespace realm_sim
