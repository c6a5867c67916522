// Quotas: limits per project and resource, with an integer limit.
#include "sim.hpp"

namespace realm_sim {

namespace {

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

// Used for both create and update: project_id and resource_name must be text and limit an integer,
// so 1.5 and "5" are both rejected.
std::optional<Reply> check_limit(Sim&, Call&, json& limit) {
  for (const char* k : {"project_id", "resource_name"})
    if (!limit.contains(k) || !limit[k].is_string()) return bad(std::string("Field '") + k + "' is required");
  if (!limit.contains("limit") || !limit["limit"].is_number_integer()) return bad("Field 'limit' must be an integer");
  return std::nullopt;
}

}  // namespace

void register_quota(Sim& sim) {
  CollectionSpec limits;
  limits.path = "/v1/quota/limits/";
  limits.on_create = check_limit;
  limits.on_update = check_limit;
  sim.add_collection(limits);
}

}  // namespace realm_sim
