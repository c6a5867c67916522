// The element manager's manifest schema: the resource types a manifest may
// declare, each pointing at the model of its resource, whose fields carry
// examples and read-only marks.
#include "sim.hpp"

namespace realm_sim {

namespace {

const std::string kSchema = "/v1/em/manifests/schema/";

// Builds one property schema; the example is only added when it is not null, and readOnly only
// when true.
json field(const char* type, json example = nullptr, bool read_only = false) {
  json f{{"type", type}};
  if (!example.is_null()) f["example"] = std::move(example);
  if (read_only) f["readOnly"] = true;
  return f;
}

// A resource type maps resource names to the given model through an additionalProperties $ref into
// components/schemas.
json resource_type(const std::string& model) {
  return json{{"type", "object"}, {"additionalProperties", {{"$ref", "#/components/schemas/" + model}}}};
}

// Each model named under resources must match a key in schemas, or the $ref would point at
// nothing.
json manifest_schema() {
  json resources = json::object();
  resources["$core.compute.nodes"] = resource_type("Node_core_compute_nodes");
  resources["$core.compute.sets"] = resource_type("Set_core_compute_sets");
  resources["$core.secret.passwords"] = resource_type("Password_core_secret_passwords");
  json schemas = json::object();
  schemas["Node_core_compute_nodes"] = {
      {"type", "object"},
      {"properties",
       {{"uuid", field("string", "00000000-0000-0000-0000-000000000000", true)},
        {"name", field("string", "node")},
        {"description", field("string", "A compute node")},
        {"project_id", field("string", "c0000000-0000-4000-8000-000000000001")},
        {"cores", field("integer", 1)},
        {"ram", field("integer", 1024)},
        {"image", field("string")},
        {"status", field("string", "ACTIVE", true)}}}};
  schemas["Set_core_compute_sets"] = {
      {"type", "object"},
      {"properties",
       {{"uuid", field("string", nullptr, true)},
        {"name", field("string", "set")},
        {"replicas", field("integer", 3)},
        {"cores", field("integer", 2)}}}};
  schemas["Password_core_secret_passwords"] = {
      {"type", "object"},
      {"properties", {{"name", field("string", "password")}, {"value", field("string", nullptr, true)}}}};
  return json{{"type", "object"},
              {"properties",
               {{"name", field("string")},
                {"version", field("string")},
                {"resources", {{"type", "object"}, {"properties", resources}}}}},
              {"components", {{"schemas", schemas}}}};
}

// Only GET is served; any other method gets 405.
Reply schema(Sim&, Call& call) {
  if (call.method != "GET") return error_reply(405, "method_not_allowed", "Method " + call.method + " not allowed");
  return Reply{200, manifest_schema(), {}};
}

}  // namespace

void register_manifest_schema(Sim& sim) { sim.routes[kSchema] = schema; }

}  // namespace realm_sim
