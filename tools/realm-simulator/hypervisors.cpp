// Compute hypervisors: records of the hosts that run the realm's machines.
// A new one is "ACTIVE" with an empty driver spec; the capacity fields are
// checked on create and update, and the machine type is "VM" or "HW".
#include "sim.hpp"

namespace realm_sim {

namespace {

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

std::optional<Reply> check_hypervisor(Sim&, Call&, json& rec) {
  for (const char* k : {"avail_cores", "avail_ram", "all_cores", "all_ram"})
    if (rec.contains(k) && !(rec[k].is_number_integer() && rec[k].get<long long>() >= 0))
      return bad(std::string("Field '") + k + "' must be an integer of at least 0");
  for (const char* k : {"cores_ratio", "ram_ratio"})
    if (rec.contains(k) && !(rec[k].is_number() && rec[k].get<double>() > 0))
      return bad(std::string("Field '") + k + "' must be a positive number");
  if (rec.contains("machine_type") && rec["machine_type"] != "VM" && rec["machine_type"] != "HW")
    return bad("Field 'machine_type' must be 'VM' or 'HW'");
  if (rec.contains("driver_spec") && !rec["driver_spec"].is_object()) return bad("Field 'driver_spec' must be an object");
  return std::nullopt;
}

}  // namespace

void register_hypervisors(Sim& sim) {
  CollectionSpec s;
  s.path = "/v1/compute/hypervisors/";
  s.defaults = json{{"status", "ACTIVE"}, {"driver_spec", json::object()}};
  s.on_create = check_hypervisor;
  s.on_update = check_hypervisor;
  sim.add_collection(s);
}

}  // namespace realm_sim
