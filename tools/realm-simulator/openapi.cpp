// The API's own description, OpenAPI 3.0.3, at /specifications/3.0.3/: one
// path per served collection and one per record, built from the collection
// table so that it always matches what the simulator serves.
#include "sim.hpp"

namespace realm_sim {

namespace {

// Each operation lists one success status, described as "OK".
json operation(const std::string& summary, const std::string& status) {
  return json{{"summary", summary}, {"responses", json{{status, json{{"description", "OK"}}}}}};
}

// Each {name} in the path becomes a required uuid path parameter;
// "/v1/network/lb/{lb_uuid}/vhosts/" gives lb_uuid.
json parameters_of(const std::string& path) {
  json params = json::array();
  for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
    auto end = path.find('}', at);
    params.push_back(json{{"name", path.substr(at + 1, end - at - 1)},
                          {"in", "path"},
                          {"required", true},
                          {"schema", json{{"type", "string"}, {"format", "uuid"}}}});
  }
  return params;
}

// Each collection gives two paths: the collection itself for list and create, and path plus
// "{uuid}" for one record.
Reply describe(Sim& sim, Call& call) {
  if (call.method != "GET") return error_reply(405, "method_not_allowed", "Method not allowed");
  json paths = json::object();
  for (const auto& spec : sim.collection_specs()) {
    const std::string& p = spec.path;
    json list{{"get", operation("List " + p, "200")}, {"post", operation("Create in " + p, "201")}};
    json one{{"get", operation("Get one of " + p, "200")},
             {"put", operation("Update one of " + p, "200")},
             {"delete", operation("Delete one of " + p, "204")}};
    // The collection path only gets a parameters list when its path has placeholders.
    if (auto params = parameters_of(p); !params.empty()) list["parameters"] = params;
    json one_params = parameters_of(p);
    // The record's own uuid parameter has no uuid format, unlike the parent placeholders.
    one_params.push_back(json{{"name", "uuid"}, {"in", "path"}, {"required", true}, {"schema", json{{"type", "string"}}}});
    one["parameters"] = one_params;
    paths[p] = list;
    paths[p + "{uuid}"] = one;
  }
  json doc{{"openapi", "3.0.3"},
           {"info", json{{"title", "Zandrel realm API (simulated)"}, {"version", "1.0.0"}}},
           {"servers", json::array({json{{"url", "/"}}})},
           {"paths", paths}};
  return Reply{200, doc, {}};
}

}  // namespace

void register_openapi(Sim& sim) { sim.routes["/specifications/3.0.3/"] = describe; }

}  // namespace realm_sim
