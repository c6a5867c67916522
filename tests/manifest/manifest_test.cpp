// Reference parsing, schema extension, reference replacement and the
// validation messages of manifests and build configurations.
#include <gtest/gtest.h>

#include <chrono>

#include "utils/errors.hpp"
#include "manifest/manifest.hpp"
#include "manifest/schema_check.hpp"
#include "nginx_autoindex.hpp"
#include "test_support.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/yaml.hpp"

using namespace zandrel;
using namespace testing_support;

namespace {

// Parses YAML text into the Json the library works on; the short name keeps each case in the
// tables below on one line.
Json Y(const std::string& text) { return yaml_load(text); }

// The validation message, or "" when the document passes.
std::string violation(const Json& doc, const Json& schema) {
  // Only ValueError is caught, so any other exception escapes and fails the calling test instead
  // of turning into a message.
  try {
    validate_yaml(doc, schema);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// The API document an element publishes beside its manifests.
std::string core_api() { return fixture_text("core_openapi.yaml"); }

}  // namespace

// The imports give the cases to resolve through: net links to a network resource, bad links to
// text that is no reference, nolink has no link, and loop links back to itself.
TEST(ParseVariable, TextsOfTheReferenceSyntax) {
  Json manifest = Y(R"(
imports:
  net: {link: $core.network.networks.$main}
  bad: {link: nonsense}
  loop: {link: $core.imports.$loop}
  nolink: {}
)");
  // Each row holds an input text and the value expected for every field of Parsed, with paths
  // compared to resource_paths. For example, "$core.compute.sets.$core_set:uuid" splits into
  // element core, paths compute and sets, resource core_set and value uuid. "x-$core.a.b.$c:d:e"
  // shows that text before the $ is skipped and that the value keeps everything after the first
  // colon.
  struct Row {
    std::string text;
    bool valid;
    std::string error, resource_type, element_name;
    std::vector<std::string> paths;
    // A trailing colon with nothing after it stays in the resource name: "$core.a.b.$c:" gives
    // resource c: and is no variable.
    std::string resource_name, value;
    // For an import such as "$core.imports.$net", resource_paths stays imports while resource_type
    // becomes the type its link names, $core.network.networks. An import without a usable link
    // gives Invalid format.
    bool is_variable, is_resource, is_resource_type, is_imported;
  } rows[] = {
      {"$core.compute.sets.$core_set:uuid", true, "", "$core.compute.sets", "core", {"compute", "sets"}, "core_set", "uuid", true, true, false, false},
      {"$core.compute.sets", true, "", "", "core", {"compute", "sets"}, "", "", false, false, true, false},
      {"$core.compute.sets.$core_set", true, "", "$core.compute.sets", "core", {"compute", "sets"}, "core_set", "", false, true, false, false},
      {"$core.compute.sets:uuid", true, "", "", "core", {"compute", "sets"}, "", "", false, false, true, false},
      {"$core.compute.sets.cores:uuid", false, "Not found resource", "", "", {}, "", "", false, false, false, false},
      {"$core.compute.sets.cores", true, "", "", "core", {"compute", "sets", "cores"}, "", "", false, false, true, false},
      {"$core.compute:uuid", true, "", "", "core", {"compute"}, "", "", false, false, true, false},
      {"$core.compute.$set:uuid", true, "", "$core.compute", "core", {"compute"}, "set", "", false, true, false, false},
      {"$core", false, "Invalid format", "", "", {}, "", "", false, false, false, false},
      {"no reference here", false, "Invalid format", "", "", {}, "", "", false, false, false, false},
      {"ends with $", false, "Invalid format", "", "", {}, "", "", false, false, false, false},
      {"$core.imports.$db", false, "Resource db not found in imports", "", "core", {"imports"}, "db", "", false, true, false, true},
      {"$core.imports.$net", true, "", "$core.network.networks", "core", {"imports"}, "net", "", true, true, false, true},
      {"$core.imports.$net:uuid", true, "", "$core.network.networks", "core", {"imports"}, "net", "", true, true, false, true},
      {"$core.imports.$bad", false, "Invalid format", "", "core", {"imports"}, "bad", "", false, true, false, true},
      {"$core.imports.$nolink", false, "Invalid format", "", "core", {"imports"}, "nolink", "", false, true, false, true},
      {"x-$core.a.b.$c:d:e", true, "", "$core.a.b", "core", {"a", "b"}, "c", "d:e", true, true, false, false},
      {"$core.a.b.$c:", true, "", "$core.a.b", "core", {"a", "b"}, "c:", "", false, true, false, false},
  };
  for (const auto& r : rows) {
    Parsed p = parse_variable(r.text, manifest);
    // Names the input text in every failure, since all rows share the same assertions.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(p.input_string, r.text);
    // An invalid parse still carries the parts it read before failing, such as element, paths and
    // resource name for the unknown import db. For that reason every field is compared, whatever
    // valid is.
    EXPECT_EQ(p.valid, r.valid);
    EXPECT_EQ(p.error, r.error);
    EXPECT_EQ(p.resource_type, r.resource_type);
    EXPECT_EQ(p.element_name, r.element_name);
    EXPECT_EQ(p.resource_paths, r.paths);
    EXPECT_EQ(p.resource_name, r.resource_name);
    EXPECT_EQ(p.value, r.value);
    EXPECT_EQ(p.is_variable, r.is_variable);
    EXPECT_EQ(p.is_resource, r.is_resource);
    EXPECT_EQ(p.is_resource_type, r.is_resource_type);
    EXPECT_EQ(p.is_imported, r.is_imported);
  }
  // An import that leads back to itself ends instead of recursing forever.
  Parsed loop = parse_variable("$core.imports.$loop", manifest);
  EXPECT_FALSE(loop.valid);
  EXPECT_NE(loop.error.find("loop"), std::string::npos);
}

TEST(ResourceTypes, MiddlePartsAndKeyOrder) {
  // The cases pin the exact outputs: a $-part between plain parts is dropped, "$core.$x" is left
  // whole, and in "$core.a.$b.c.$d" both $b and $d go.
  EXPECT_EQ(remove_middle_parts("$core.iam.organizations.$org.members"), "$core.iam.organizations.members");
  EXPECT_EQ(remove_middle_parts("$core.$x"), "$core.$x");
  EXPECT_EQ(remove_middle_parts("$core.compute.sets"), "$core.compute.sets");
  EXPECT_EQ(remove_middle_parts("$core.a.$b.c.$d"), "$core.a.c");

  // Two keys that differ only in their $-part, $org and $other, name the same type once that part
  // is removed.
  Json m = Y(R"(
resources:
  $core.iam.organizations.$org.members: {alice: {user: a}}
  $core.compute.sets: {s: {}}
  $core.iam.organizations.$other.members: {bob: {user: b}}
)");
  mutate_resource_types(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m["resources"].items()) keys.push_back(k);
  // The expected list puts $core.compute.sets first even though the document lists an iam key
  // first, so the test fixes this order of the merged keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"$core.compute.sets", "$core.iam.organizations.members"}));
  // Both spellings' resources survive the move.
  EXPECT_EQ(m["resources"]["$core.iam.organizations.members"].size(), 2u);
}

TEST(ManifestSchema, ApiDocumentAddsCreatableCollections) {
  Json schema = load_base_manifest_schema();
  ASSERT_TRUE(schema["components"]["schemas"].is_object());
  ASSERT_TRUE(schema["properties"]["resources"]["properties"].is_object());
  // API paths map to keys: /v1/compute/sets/ becomes $core.compute.sets, and the placeholder part
  // of the members path leaves no trace in its key.
  update_manifest_schema(schema, Y(core_api()));
  const Json& types = schema["properties"]["resources"]["properties"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : types.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"$core.compute.sets", "$core.iam.organizations.members",
                                            "$core.secret.passwords"}));
  // A collection is a map from resource name to model, so every resource named under
  // $core.compute.sets is checked against the copied Set schema.
  EXPECT_EQ(types["$core.compute.sets"],
            Json::parse(R"({"type": "object", "additionalProperties": {"$ref": "#/components/schemas/Set"}})"));
  // Each copied model records the API path it is created under, placeholder included.
  EXPECT_EQ(schema["components"]["schemas"]["Set"]["path"], "/v1/compute/sets/");
  EXPECT_EQ(schema["components"]["schemas"]["Member"]["path"], "/v1/iam/organizations/{organization_uuid}/members/");
  EXPECT_FALSE(schema["components"]["schemas"].contains("NotThere"));

  // Documents with missing pieces add nothing and don't fail.
  for (const char* doc : {"{}", "paths: [1, 2]", "paths: {/v1/a/: null}", "paths: {/v1/a/: {post: 5}}",
                          "paths: {/v1/a/: {post: {operationId: Create_v1_a, requestBody: {content: []}}}}"}) {
    // Each document gets a fresh schema, compared whole with its copy, so even a partial change
    // made before the bad piece is caught.
    Json s = load_base_manifest_schema();
    Json before = s;
    update_manifest_schema(s, Y(doc));
    EXPECT_EQ(s, before) << doc;
  }
}

TEST(ManifestSchema, ExamplesReplaceReferences) {
  Json schema = load_base_manifest_schema();
  update_manifest_schema(schema, Y(core_api()));
  // Examples are read from the collection's model. cores gives 2 and zone is found inside a oneOf.
  // A field without an example and an unknown type both give nullopt.
  EXPECT_EQ(search_parameter_example(schema, "$core.compute.sets", "cores"), Json(2));
  EXPECT_EQ(search_parameter_example(schema, "$core.compute.sets", "zone"), Json("zone-a"));  // from oneOf
  EXPECT_EQ(search_parameter_example(schema, "$core.compute.sets", "description"), std::nullopt);
  EXPECT_EQ(search_parameter_example(schema, "$core.nothing", "cores"), std::nullopt);

  Json m = Y(R"(
name: app
version: 1.0.0
resources:
  $core.secret.passwords:
    pw:
      password: $core.vs.variables.$password:value
  $core.compute.sets:
    s:
      cores: $core.compute.sets.$other:cores
      name: $core.compute.sets.$other
      placement:
        - $core.compute.sets.$other:uuid
        - {zone: $core.compute.sets.$other:zone}
        - $core.vs.variables.$v:value
        - $core.compute.sets.cores:uuid
)");
  // A reference with a parameter after the colon becomes that parameter's example:
  // "$core.compute.sets.$other:cores" turns into 2, and :uuid into the uuid example.
  // $core.vs.variables has no schema entry, yet the password reference becomes the password
  // example of $core.secret.passwords, which matches the key it sits under. In a list, as in
  // placement[2], there is no such key and the text stays.
  mutate_manifest(m, schema);
  EXPECT_EQ(m["resources"]["$core.secret.passwords"]["pw"]["password"], "s3cret-example");
  const Json& s = m["resources"]["$core.compute.sets"]["s"];
  EXPECT_EQ(s["cores"], 2);
  EXPECT_EQ(s["name"], "$core.compute.sets.$other");  // a resource, not a variable
  EXPECT_EQ(s["placement"][0], "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(s["placement"][1]["zone"], "zone-a");
  EXPECT_EQ(s["placement"][2], "$core.vs.variables.$v:value");  // no member key names the parameter
  EXPECT_EQ(s["placement"][3], "$core.compute.sets.cores:uuid");  // invalid: left alone
}

TEST(ValidateYaml, MessagesAndPaths) {
  // base checks only the manifest's frame. extended also holds the API types, so field values
  // inside resources are typed only under extended.
  Json base = load_base_manifest_schema();
  Json extended = load_base_manifest_schema();
  update_manifest_schema(extended, Y(core_api()));
  struct Case {
    const Json* schema;
    std::string doc;
    std::string want;
  } cases[] = {
      {&base, "name: app\nversion: 1.0.0\nrequirements: {core: {from_version: 1.0, to_version: null}}\nexports: {x: 1}",
       ""},
      {&base, "name: app\nversion: 1.0.0\nrequirements: null\nresources: null\nextra_key: kept", ""},
      {&base, "version: 1.0.0", "'name' is a required property in $"},
      {&base, "name: 5\nversion: 1.0.0", "5 is not of type 'string' in $.name"},
      {&base, "- name: app", "[{\"name\":\"app\"}] is not of type 'object' in $"},
      {&base, "name: a\nversion: '1'\nimports: {db: {}}", "'link' is a required property in $.imports.db"},
      {&base, "name: a\nversion: '1'\nresources: {$core.compute.sets: {core_set: 5}}",
       "5 is not of type 'object' in $.resources.$core.compute.sets.core_set"},
      {&base, "name: a\nversion: '1'\nrequirements: {core: {from_version: true}}",
       "true is not valid under any of the allowed schemas in $.requirements.core.from_version"},
      {&extended, "name: a\nversion: '1'\nresources: {$core.compute.sets: {core_set: {name: n, cores: many}}}",
       "'many' is not of type 'integer' in $.resources.$core.compute.sets.core_set.cores"},
      // uuid is read-only: the platform fills it, the manifest needn't.
      {&extended, "name: a\nversion: '1'\nresources: {$core.compute.sets: {core_set: {name: n, description: null}}}",
       "'cores' is a required property in $.resources.$core.compute.sets.core_set"},
      {&extended, "name: a\nversion: '1'\nresources: {$core.compute.sets: {s: {name: n, cores: 1, kind: cloud}}}",
       "'cloud' is not one of [\"vm\",\"metal\"] in $.resources.$core.compute.sets.s.kind"},
      {&extended, "name: a\nversion: '1'\nresources: {$core.compute.sets: {s: {name: n, cores: 1, colour: red}}}",
       "Additional property 'colour' is not allowed in $.resources.$core.compute.sets.s"},
      {&extended, "name: a\nversion: '1'\nresources: {$core.compute.sets: {s: {name: n, cores: 1}}}", ""},
      // A model refers to one that was never copied: only values that reach it fail.
      {&extended, "name: a\nversion: '1'\nresources: {$core.compute.sets: {s: {name: n, cores: 1, disk: {}}}}",
       "Reference '#/components/schemas/Disk' cannot be resolved in $.resources.$core.compute.sets.s.disk"},
  };
  // Messages read "<value> is not ... in <path>". The path starts at $ and joins keys with dots
  // even when a key such as $core.compute.sets holds dots itself.
  for (const auto& c : cases) EXPECT_EQ(violation(Y(c.doc), *c.schema), c.want) << c.doc;

  // Empty documents, null or an empty array, pass the base schema even though the one-item list
  // above does not; an empty schema accepts any document.
  EXPECT_EQ(violation(Json(), base), "");
  EXPECT_EQ(violation(Json::array(), base), "");
  EXPECT_EQ(violation(Y("name: 5"), Json::object()), "");
}

TEST(ValidateYaml, BuildConfigurationSchema) {
  Json schema = yaml_load(read_text_file(data_dir() / "zandrel" / "spec" / "zandrel_spec.yaml"));
  // The full document covers each kind of dependency (path, env, http and git), image entries with
  // and without options, plain, path and script artifacts, and a top-level key the schema leaves
  // open.
  Json full = Y(R"(
build:
  deps:
    - {path: {src: ./agent, exclude: [cache/*]}, dst: /opt/agent}
    - {path: {env: AGENT_DIR, optional: true}, dst: /opt/env}
    - {http: {src: "https://example.invalid/tool.tar.gz"}, dst: /opt/tool.tar.gz}
    - {git: {src: "https://example.invalid/repo.git", branch: main}, dst: /opt/repo}
  elements:
    - manifest: manifests/app.yaml.j2
      images:
        - {script: images/install.sh, format: "qcow2,raw", profile: ubuntu_24, profile_version: 24.04,
           name: app, envs: [A=1], override: {disk_size: 20G}}
        - {script: images/other.sh, format: CRV_IMG_FORMAT=raw}
      artifacts:
        - docs/readme.txt
        - {path: bin/tool}
        - {script: ./gen.sh, work_dir: out, artifacts: ["*.tar"], flatten: true}
      configs:
        - {path: conf/app.conf}
build_images:
  elements:
    - images: [{script: images/base.sh, name: base}]
push:
  prod: {driver: nginx, url: "https://repo.example.invalid/", auth: [u, p]}
project_notes: anything
)");
  EXPECT_EQ(violation(full, schema), "");
  // List items appear in the path as [i], here the first element's first image.
  EXPECT_EQ(violation(Y("build:\n  elements:\n    - images: [{name: x}]"), schema),
            "'script' is a required property in $.build.elements[0].images[0]");
  EXPECT_EQ(violation(Y("build:\n  elements:\n    - {manifest: m.yaml, image: []}"), schema),
            "Additional property 'image' is not allowed in $.build.elements[0]");
  // A section named build_x gets the same element rules as build, and its elements may be a list
  // or null.
  EXPECT_EQ(violation(Y("build_x:\n  elements: {a: 1}"), schema),
            "{\"a\":1} is not of type 'array', 'null' in $.build_x.elements");
  EXPECT_EQ(violation(Y("build:\n  elements:\n    - images: [{script: s, envs: [1]}]"), schema),
            "1 is not of type 'string' in $.build.elements[0].images[0].envs[0]");
}

// ---- the whole validation against a repository ---------------------------

namespace {

// Serves a temporary elements repository over HTTP. Each element version lives in
// www/zandrel-elements/<name>/<version> with its manifest and an inventory.json, and may also
// carry an API document listed among its artifacts.
class ValidationRepository : public ::testing::Test {
protected:
  // Runs once for all tests of the suite. dir_ and nginx_ are raw pointers, so they outlive each
  // test and are freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::path el = dir_->path() / "www" / "zandrel-elements";
    auto version = [&](const std::string& name, const std::string& v, const std::string& api) {
      fs::path d = el / name / v;
      fs::create_directories(d / "manifests");
      write_file(d / "manifests" / (name + ".yaml"), "name: " + name + "\nversion: " + v + "\n");
      // The inventory lists the manifest by file name and starts with no artifacts; an API
      // document, when one is given, is the only artifact added.
      Json inv = {{"name", name}, {"version", v}, {"manifests", {name + ".yaml"}}, {"artifacts", Json::array()}};
      if (!api.empty()) {
        fs::create_directories(d / "artifacts");
        write_file(d / "artifacts" / (name + "_openapi.yaml"), api);
        inv["artifacts"].push_back(name + "_openapi.yaml");
      }
      write_file(d / "inventory.json", inv.dump());
    };
    // core has three versions and only 1.0.0 publishes an API, so the version a requirement picks
    // decides whether resource fields get typed.
    version("core", "1.0.0", core_api());
    version("core", "1.1.0", "");
    version("core", "latest", "");
    // An API document whose schema refers to itself.
    version("loop", "2.0.0", "openapi: 3.0.0\ncomponents: {schemas: {Loop: {$ref: '#/components/schemas/Loop'}}}\n");
    nginx_ = new AutoindexNginx(dir_->path() / "www");
  }
  // The server goes before the directory it serves.
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }
  static std::string repo_url() { return nginx_->url("/zandrel-elements/"); }

  // Output on standard output and the validation message ("" when valid).
  static std::pair<std::string, std::string> run(const std::string& manifest, const std::string& url) {
    // validate_manifest reports some failures by printing rather than throwing, so standard output
    // is captured alongside the message.
    testing::internal::CaptureStdout();
    std::string msg;
    try {
      validate_manifest(Y(manifest), url);
    } catch (const ValueError& e) {
      msg = e.what();
    }
    return {testing::internal::GetCapturedStdout(), msg};
  }

  static TempDir* dir_;
  static AutoindexNginx* nginx_;
};
TempDir* ValidationRepository::dir_ = nullptr;
AutoindexNginx* ValidationRepository::nginx_ = nullptr;

const char* kManifest = R"(
name: app
version: 1.0.0
requirements:
  core: {to_version: %TO%}
resources:
  $core.compute.sets:
    app_set:
      name: app
      cores: %CORES%
)";

// Each placeholder is replaced once, at its first position; 4 and 7 are the lengths of %TO% and
// %CORES%. Passing null for to gives to_version: null.
std::string manifest_with(const std::string& to, const std::string& cores) {
  std::string m = kManifest;
  m.replace(m.find("%TO%"), 4, to);
  m.replace(m.find("%CORES%"), 7, cores);
  return m;
}

}  // namespace

TEST_F(ValidationRepository, RequiredElementTypesTheResources) {
  // 1.0.0 publishes the API: references become examples, plain values are typed.
  EXPECT_EQ(run(manifest_with("1.0.0", "$core.compute.sets.$other:cores"), repo_url()),
            std::make_pair(std::string(), std::string()));
  // The same requirement with plain text for cores fails on the integer type from the 1.0.0 API
  // document.
  EXPECT_EQ(run(manifest_with("1.0.0", "many"), repo_url()).second,
            "'many' is not of type 'integer' in $.resources.$core.compute.sets.app_set.cores");
  // The newest stable version (1.1.0) publishes none: only the base check runs.
  EXPECT_EQ(run(manifest_with("null", "many"), repo_url()), std::make_pair(std::string(), std::string()));
}

TEST_F(ValidationRepository, UnreadableRequirementEndsTheValidation) {
  // A URL on a port from free_port, where the test expects every read to fail.
  std::string down = "http://127.0.0.1:" + std::to_string(free_port()) + "/zandrel-elements/";
  auto [out, msg] = run(manifest_with("1.0.0", "many"), down);
  EXPECT_EQ(msg, "");
  // The failure is printed, not thrown. rfind at position 0 makes this a prefix match, so the text
  // after "core: " is left open.
  EXPECT_EQ(out.rfind("Error getting user api spec for core: Element not found at " + down + "core: ", 0), 0u) << out;

  // Without requirements the repository is never asked.
  auto [out2, msg2] = run("name: app\nversion: 1.0.0\nresources: {$core.compute.sets: {s: {cores: many}}}", down);
  // Nothing is printed and cores: many passes, since no API type is loaded.
  EXPECT_EQ(out2, "");
  EXPECT_EQ(msg2, "");
  // The base check still runs first.
  EXPECT_EQ(run("version: 1.0.0", down).second, "'name' is a required property in $");
  // An empty list fails the base check through validate_manifest, whereas validate_yaml alone lets
  // an empty array pass.
  EXPECT_EQ(run("[]", down).second, "[] is not of type 'object' in $");
}

TEST_F(ValidationRepository, BrokenApiDocumentFailsTheValidation) {
  // The document was read; that it cannot be used is a failure, not a pass.
  auto [out, msg] = run("name: app\nversion: 1.0.0\nrequirements: {loop: {}}\nresources: {$core.compute.sets: {}}",
                        repo_url());
  // Nothing is printed. Unlike an unreachable repository, an API document that was read but whose
  // schema refers to itself throws, and the message names the element and its version.
  EXPECT_EQ(out, "");
  EXPECT_EQ(msg,
            "Invalid API document of loop 2.0.0: the schema reference #/components/schemas/Loop leads back to itself");
}

TEST(ValidateYaml, HostileSchemasFailQuicklyWithOneLine) {
  struct Case {
    std::string schema;
    std::string doc;
    std::string want;
  } cases[] = {
      {"$ref: '#/definitions/a'\ndefinitions: {a: {$ref: '#/definitions/a'}}", "x: 1",
       "Invalid schema: the schema reference #/definitions/a leads back to itself"},
      {"$ref: '#/definitions/a'\ndefinitions: {a: {$ref: '#/definitions/b'}, b: {allOf: [{$ref: '#/definitions/a'}]}}",
       "x: 1", "leads back to itself"},
      {"anyOf: [{$ref: '#'}]", "x: 1", "leads back to itself"},
      {"properties: {x: {type: string, pattern: '^(a|a)*$'}}", "x: " + std::string(40, 'a') + "b",
       "the pattern '^(a|a)*$' takes too many steps to check the value"},
      {"properties: {x: {type: string, pattern: '^(a+)+$'}}", "x: " + std::string(100000, 'a') + "!",
       "takes too many steps"},
      {"properties: {x: {type: string, pattern: '(['}}", "x: a", "is not a valid regular expression"},
      {"patternProperties: {'^(a|a)*$': {type: string}}", std::string(40, 'a') + "b: 1",
       "the pattern '^(a|a)*$' takes too many steps to check the value"},
      {"patternProperties: {'^x-[a-z]+$': {type: string}}\nadditionalProperties: false", "x-a: 1",
       "1 is not of type 'string'"},
  };
  for (const auto& c : cases) {
    // Each schema must fail within three seconds with a single-line message holding the expected
    // words. The cases are cyclic $ref chains, patterns that backtrack exponentially on a long run
    // of a's ending in another character, and a pattern that doesn't compile.
    auto start = std::chrono::steady_clock::now();
    std::string got = violation(Y(c.doc), Y(c.schema));
    // patternProperties patterns run on keys, so a key of 40 a's and a b hits the step limit just
    // as a value would. A key matching ^x-[a-z]+$ escapes additionalProperties: false and is still
    // checked as a string.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.schema;
  }
  // Recursion through properties is a tree, not a cycle; patterns still work.
  Json tree = Y("$ref: '#/definitions/node'\ndefinitions:\n  node:\n    properties:\n"
                "      name: {type: string, pattern: '^[a-z]+(-[a-z]+)*$'}\n"
                "      child: {$ref: '#/definitions/node'}\n");
  // node refers to itself only under child, so checking follows the data down and ends with it; C
  // breaks the pattern one level deep.
  EXPECT_EQ(violation(Y("name: a-b\nchild: {name: c, child: {name: d}}"), tree), "");
  EXPECT_NE(violation(Y("name: a-b\nchild: {name: C}"), tree), "");
}
