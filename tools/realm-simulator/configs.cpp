// Configurations: text files the platform writes onto a node. Several
// nodes may hold files of one name (every environment file is "envs").
#include "sim.hpp"

namespace realm_sim {

namespace {

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

std::optional<Reply> check_config(Sim&, Call&, json& config) {
  for (const char* k : {"name", "path", "project_id"})
    if (!config.contains(k) || !config[k].is_string()) return bad(std::string("Field '") + k + "' is required");
  const json& target = config.value("target", json());
  if (!target.is_object() || target.value("kind", json()) != "node" || !target.value("node", json()).is_string())
    return bad("Field 'target' must be {kind: node, node: <uuid>}");
  const json& body = config.value("body", json());
  if (!body.is_object() || body.value("kind", json()) != "text" || !body.value("content", json()).is_string())
    return bad("Field 'body' must be {content: <text>, kind: text}");
  return std::nullopt;
}

}  // namespace

void register_configs(Sim& sim) {
  CollectionSpec configs;
  configs.path = "/v1/config/configs/";
  configs.unique_name = false;
  configs.defaults = json{{"mode", "0644"}, {"owner", "root"}, {"group", "root"}, {"status", "NEW"}};
  configs.on_create = check_config;
  configs.on_update = check_config;
  sim.add_collection(configs);
}

}  // namespace realm_sim
