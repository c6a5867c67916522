// manifest-bench RESOURCES OUT_DIR REPEAT
//
// Builds a manifest of RESOURCES resources over 5 resource types and the 5
// API descriptions that type them, validates it REPEAT times with the
// whole validation (base schema, extension, reference replacement,
// extended schema) and prints the mean time of one validation in
// milliseconds as "ms <value>". Writes into OUT_DIR what a reference
// validator needs for the same two checks: base.json and extended.json
// (the schemas as the validator reads them), manifest.json and
// mutated.json (the manifest before and after reference replacement).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "manifest/manifest.hpp"
#include "manifest/schema_check.hpp"

using zandrel::Json;

namespace {

// Number of resource types, API documents and requirements; resource i goes to type i % kTypes, so
// with 12 resources the types get 3, 3, 2, 2 and 2 resources.
constexpr int kTypes = 5;

// For k = 2 this gives "$core.svc2.items2", and the same svc and items numbers appear in the
// requirement key "svc2" and the path "/v1/svc2/items2/".
std::string type_name(int k) { return "$core.svc" + std::to_string(k) + ".items" + std::to_string(k); }

// Builds an OpenAPI 3.0.3 document with one path that has a create (post) operation and a list
// (get) operation. The post body refers by $ref to the model Item<k>, whose schema is stored under
// components.
Json api_document(int k) {
  std::string model = "Item" + std::to_string(k);
  // Each field that manifest_of sets has a schema here. The two placement branches each forbid
  // extra properties, so a value holds either zone or host.
  Json props = Json::parse(R"({
    "uuid": {"type": "string", "format": "uuid", "readOnly": true,
             "example": "00000000-0000-0000-0000-000000000001"},
    "name": {"type": "string", "minLength": 1, "maxLength": 64, "example": "item"},
    "description": {"type": "string", "nullable": true, "example": "text"},
    "size": {"type": "integer", "minimum": 1, "maximum": 100000, "example": 10},
    "ratio": {"type": "number", "example": 0.5},
    "mode": {"type": "string", "enum": ["a", "b", "c"], "example": "a"},
    "enabled": {"type": "boolean", "example": true},
    "tags": {"type": "array", "items": {"type": "string"}, "example": ["x"]},
    "labels": {"type": "object", "additionalProperties": {"type": "string"}},
    "parent": {"type": "string", "nullable": true, "example": "00000000-0000-0000-0000-000000000002"},
    "placement": {"oneOf": [
      {"type": "object", "required": ["zone"], "properties": {"zone": {"type": "string", "example": "z1"}},
       "additionalProperties": false},
      {"type": "object", "required": ["host"], "properties": {"host": {"type": "string", "example": "h1"}},
       "additionalProperties": false}]}
  })");
  // The model is closed (additionalProperties false), so a resource field not listed in props does
  // not fit this schema.
  Json schema = {{"type", "object"},
                 {"required", {"uuid", "name", "size", "mode"}},
                 {"properties", props},
                 {"additionalProperties", false}};
  // For k = 3 this is "/v1/svc3/items3/", and the operations below are named "Create_v1_items3"
  // and "List_v1_items3".
  std::string path = "/v1/svc" + std::to_string(k) + "/items" + std::to_string(k) + "/";
  Json doc;
  doc["openapi"] = "3.0.3";
  doc["paths"][path]["post"] = {
      {"operationId", "Create_v1_items" + std::to_string(k)},
      {"requestBody",
       {{"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + model}}}}}}}}}};
  doc["paths"][path]["get"] = {{"operationId", "List_v1_items" + std::to_string(k)}};
  doc["components"]["schemas"][model] = schema;
  return doc;
}

// Every resource gets the same set of fields and differs only by its index. Resources are grouped
// first by type name, then by "r<i>", next to an empty requirement per service.
Json manifest_of(int resources) {
  Json m;
  m["name"] = "bench";
  m["version"] = "1.0.0";
  for (int k = 0; k < kTypes; ++k) m["requirements"]["svc" + std::to_string(k)] = Json::object();
  const char* modes[] = {"a", "b", "c"};
  for (int i = 0; i < resources; ++i) {
    // For i = 7 the type is k = 2, and the resource is stored as
    // m.resources["$core.svc2.items2"]["r7"].
    int k = i % kTypes;
    std::string type = type_name(k);
    Json r;
    r["name"] = "r" + std::to_string(i);
    // Odd i gets the text "resource" and even i gets null, so both sides of the nullable
    // description are validated.
    r["description"] = i % 2 ? Json("resource") : Json();
    // The size stays in 1..1000, inside the schema's 1..100000; for example i = 1234 gives 235.
    r["size"] = i % 1000 + 1;
    r["ratio"] = 0.25;
    // The mode cycles a, b, c, the three values the enum allows.
    r["mode"] = modes[i % 3];
    r["enabled"] = true;
    r["tags"] = {"t1", "t2"};
    r["labels"] = {{"team", "core"}, {"tier", "1"}};
    // For i above kTypes the parent points at r(i-5), which shares i's type; for example i = 7
    // gives "$core.svc2.items2.$r2:uuid". Smaller i point at $r0.
    r["parent"] = type + ".$r" + std::to_string(i > kTypes ? i - kTypes : 0) + ":uuid";
    // Only the zone branch of the oneOf is used, and its value is a reference to r0's zone under
    // the resource's own type.
    r["placement"] = {{"zone", type + ".$r0:zone"}};
    m["resources"][type]["r" + std::to_string(i)] = r;
  }
  return m;
}

// The stream is checked after the write, so a failed open or a failed write throws and main exits
// with 1.
void write_json(const std::string& path, const Json& j) {
  std::ofstream f(path);
  f << j.dump();
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Exit codes are 2 for bad usage, 1 when setup, writing or validation throws, and 0 after the
// timing is printed.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: manifest-bench RESOURCES OUT_DIR REPEAT\n");
    return 2;
  }
  int resources = std::stoi(argv[1]);
  std::string out = argv[2];
  int repeat = std::stoi(argv[3]);
  try {
    std::vector<Json> apis;
    for (int k = 0; k < kTypes; ++k) apis.push_back(api_document(k));
    Json manifest = manifest_of(resources);

    // The schema is extended with every API document in turn, starting from a copy of the base.
    Json base = zandrel::load_base_manifest_schema();
    Json extended = base;
    for (const auto& a : apis) zandrel::update_manifest_schema(extended, a);
    // The replacement runs on a copy, so manifest stays as built, both for manifest.json and for
    // the timed validations.
    Json mutated = manifest;
    zandrel::mutate_manifest(mutated, extended);
    // Both schemas are written in converted form through openapi_to_json_schema, as described in
    // the header comment.
    write_json(out + "/base.json", zandrel::openapi_to_json_schema(base));
    write_json(out + "/extended.json", zandrel::openapi_to_json_schema(extended));
    write_json(out + "/manifest.json", manifest);
    write_json(out + "/mutated.json", mutated);

    // This first run is left out of the timing, and an exception from it ends the program before
    // anything is timed.
    zandrel::validate_manifest_with_specs(manifest, apis);  // warm-up, and it must pass
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) zandrel::validate_manifest_with_specs(manifest, apis);
    auto t1 = std::chrono::steady_clock::now();
    // Total elapsed time divided by the repeat count; for example 2500 ms over 500 runs prints "ms
    // 5.000".
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / repeat;
    std::printf("ms %.3f\n", ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "manifest-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
