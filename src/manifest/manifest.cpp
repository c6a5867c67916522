/*
 * Validates deployment manifests in two stages. The first check uses a base schema read from the
 * data directory. When the manifest has both resources and requirements, a second check uses that
 * schema extended with the create-request models from each required service's API document. Before
 * this extended check, resource type keys are normalised by dropping `$`-prefixed middle segments.
 * Reference strings such as `$core.compute.sets.$web:name` are also replaced by the example value
 * the schema gives for the referenced parameter, so a reference passes where a typed value is
 * expected. These rewrites work on the validator's copy of the manifest, not on the caller's.
 */
#include "manifest/manifest.hpp"

#include "repo/errors.hpp"
#include "repo/http_repository.hpp"
#include "manifest/schema_check.hpp"
#include "output/console.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/version_rules.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace {

// The resource type of value-store variables, whose examples come from the parameter they fill
// rather than from their own type.
const char* const kVsVariables = "$core.vs.variables";
// Imports may point at other imports; a chain this long is a loop.
constexpr int kMaxImportDepth = 16;

// Returns nullptr both for a missing key and for any value that is not a mapping, so chained
// lookups need only null checks.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A mapping member, created as an empty mapping when missing or not one.
Json& ensure_object(Json& parent, const char* key) {
  // An existing scalar or list under the key is discarded.
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

bool non_empty_object(const Json* v) { return v && v->is_object() && !v->empty(); }

// With no slash the whole text is returned, and a trailing slash gives an empty string.
std::string after_last_slash(const std::string& s) {
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// A null example counts as no example.
std::optional<Json> example_of(const Json& properties, const std::string& parameter) {
  if (!properties.is_object()) return std::nullopt;
  auto it = properties.find(parameter);
  if (it == properties.end() || !it->is_object()) return std::nullopt;
  auto ex = it->find("example");
  if (ex == it->end() || ex->is_null()) return std::nullopt;
  return *ex;
}

// Anything before the first '$' is ignored. The reference ends at the first ':' that is not the
// last character, and the rest is the field. `$core.compute.sets.$web:name` gives reference
// `core.compute.sets.$web` and field `name`, while a trailing ':' stays part of the reference.
Parsed parse_reference(const std::string& text, const Json& manifest, int depth) {
  Parsed p;
  p.input_string = text;
  auto invalid = [&](const std::string& why) {
    Parsed bad;
    bad.input_string = text;
    bad.valid = false;
    bad.error = why;
    return bad;
  };
  size_t dollar = text.find('$');
  if (dollar == std::string::npos || dollar + 1 >= text.size()) return invalid("Invalid format");
  std::string rest = text.substr(dollar + 1);
  std::string reference = rest, field;
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == ':') {
      reference = rest.substr(0, i);
      field = rest.substr(i + 1);
      break;
    }
  }
  std::vector<std::string> parts = split(reference, '.');
  // The first part is the element, such as `core`. A text with no dot has no resource path and is
  // refused.
  if (parts.size() < 2) return invalid("Invalid format");
  p.element_name = parts[0];

  // `$core.compute` names a resource type.
  if (parts.size() == 2) {
    p.resource_paths = {parts[1]};
    p.is_resource_type = true;
    return p;
  }
  if (parts.size() == 3) {
    const std::string& third = parts[2];
    // `$core.compute.$web` names the resource web of type `$core.compute`. Under imports, the type
    // comes from the import's link instead.
    if (starts_with(third, "$")) {
      p.resource_name = third.substr(1);
      p.resource_paths = {parts[1]};
      p.is_resource = true;
      if (parts[1] == "imports") {
        p.is_imported = true;
        const Json* imports = member(manifest, "imports");
        const Json* entry = imports && imports->is_object() ? member(*imports, p.resource_name.c_str()) : nullptr;
        if (!entry) {
          p.valid = false;
          p.error = "Resource " + p.resource_name + " not found in imports";
          return p;
        }
        // depth counts the links already followed, and at 16 the chain stops with an error.
        if (depth >= kMaxImportDepth) {
          p.valid = false;
          p.error = "Import " + p.resource_name + " leads into a loop of imports";
          return p;
        }
        const Json* link = member(*entry, "link");
        // A missing or non-string link is parsed as an empty text, which has no '$' and fails with
        // Invalid format.
        Parsed linked = parse_reference(link && link->is_string() ? link->get<std::string>() : std::string(),
                                        manifest, depth + 1);
        if (linked.valid) {
          p.resource_type = linked.resource_type;
          // An imported resource counts as a variable with an empty value, so its example is
          // looked up for an empty parameter name.
          p.is_variable = true;
        } else {
          p.valid = false;
          p.error = linked.error;
        }
      } else {
        p.resource_type = "$" + p.element_name + "." + parts[1];
      }
    } else {
      // `$core.compute.sets` names the type with the two path parts compute and sets.
      p.resource_paths = {parts[1], parts[2]};
      p.is_resource_type = true;
    }
    return p;
  }
  // Four parts or more.
  const std::string& last = parts.back();
  // For `$core.compute.sets.$web:name` this gives resource web, paths compute and sets, type
  // `$core.compute.sets` and value name. It counts as a variable only when a field is given.
  if (starts_with(last, "$")) {
    p.value = field;
    p.resource_name = last.substr(1);
    p.resource_paths.assign(parts.begin() + 1, parts.end() - 1);
    p.is_resource = true;
    p.is_variable = !field.empty();
    p.resource_type = "$" + p.element_name + "." + join(p.resource_paths, ".");
    return p;
  }
  // A field on a plain type path, such as `$core.a.b.c:x`, is refused.
  if (!field.empty()) return invalid("Not found resource");
  p.resource_paths.assign(parts.begin() + 1, parts.end());
  p.is_resource_type = true;
  return p;
}

std::optional<Json> example_for(const Parsed& p, const std::string& resource_type, const std::string* key,
                                const Json& schema) {
  // Only valid variables are replaced, so plain resource and type references stay as text.
  if (!p.valid || !p.is_variable) return std::nullopt;
  if (p.resource_type == kVsVariables) {
    // A value-store variable stands for the parameter that it fills; in a
    // list there is no member key to name that parameter, so it stays.
    if (!key) return std::nullopt;
    return search_parameter_example(schema, resource_type, *key);
  }
  return search_parameter_example(schema, p.resource_type, p.value);
}

// The walk works on the program's tree and on the validator's own, so a
// large manifest is converted only once.
template <class J>
void walk_replace_in(const std::string& resource_type, const Json& manifest, const Json& schema, J& node) {
  auto replacement = [&](const std::string& text, const std::string* key) -> std::optional<Json> {
    if (text.find('$') == std::string::npos) return std::nullopt;  // can't be a reference
    return example_for(parse_variable(text, manifest), resource_type, key, schema);
  };
  // Strings are replaced in place and anything else is walked into. Mapping keys and non-string
  // scalars never change.
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      auto& value = it.value();
      if (value.is_string()) {
        const std::string key = it.key();
        // The key is copied before its value is overwritten. It tells example_for which parameter
        // a value-store variable stands for.
        if (auto ex = replacement(value.template get_ref<const std::string&>(), &key)) value = J(*ex);
      } else {
        walk_replace_in(resource_type, manifest, schema, value);
      }
    }
  } else if (node.is_array()) {
    for (auto& item : node) {
      if (item.is_string()) {
        if (auto ex = replacement(item.template get_ref<const std::string&>(), nullptr)) item = J(*ex);
      } else {
        walk_replace_in(resource_type, manifest, schema, item);
      }
    }
  }
}

template <class J>
void mutate_resource_types_in(J& manifest) {
  if (!manifest.is_object()) return;
  auto found = manifest.find("resources");
  if (found == manifest.end() || !found->is_object()) return;
  J& resources = *found;
  // Renames are collected first and applied after the loop, because erasing and inserting keys
  // during iteration would invalidate the iterator. `$core.compute.$web.sets` becomes
  // `$core.compute.sets`.
  std::vector<std::pair<std::string, std::string>> moves;
  for (auto it = resources.begin(); it != resources.end(); ++it) {
    std::string normal = remove_middle_parts(it.key());
    if (normal != it.key()) moves.emplace_back(it.key(), normal);
  }
  for (const auto& [old_key, new_key] : moves) {
    J entry = std::move(resources[old_key]);
    resources.erase(old_key);
    auto existing = resources.find(new_key);
    // Members of the moved entry overwrite same-named members of the existing entry. If either of
    // them is not a mapping, the moved entry replaces the existing one entirely.
    if (existing != resources.end() && existing->is_object() && entry.is_object()) {
      // Two spellings of one type: keep the resources of both.
      for (auto e = entry.begin(); e != entry.end(); ++e) (*existing)[e.key()] = std::move(e.value());
    } else {
      resources[new_key] = std::move(entry);
    }
  }
}

template <class J>
void mutate_manifest_in(J& manifest, const Json& schema) {
  // Types are normalised first, so each walk below is keyed by the normalised type.
  mutate_resource_types_in(manifest);
  if (!manifest.is_object()) return;
  auto found = manifest.find("resources");
  if (found == manifest.end() || !found->is_object()) return;
  // References are resolved against the imports, which the walk never
  // changes; a separate copy keeps the walk from reading what it writes.
  Json context = Json::object();
  if (auto imports = manifest.find("imports"); imports != manifest.end()) context["imports"] = Json(*imports);
  // Each value under a type is one resource body. A type whose value is not a mapping is skipped.
  for (auto type = found->begin(); type != found->end(); ++type) {
    if (!type->is_object()) continue;
    for (auto& body : type.value()) walk_replace_in(type.key(), context, schema, body);
  }
}

// Turns a version bound into text. Null or missing gives empty text, meaning no bound; floats go
// through float_repr, and other values become their JSON text, so 2 gives "2".
std::string bound_text(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_float()) return float_repr(v->get<double>());
  return v->dump();
}

void check_is_mapping(const Json& manifest) {
  if (!manifest.is_object())
    throw ValueError(manifest.dump() + " is not of type 'object' in $");
}

// What validate_yaml skips as empty.
bool is_empty_manifest(const Json& m) {
  // Null, an empty mapping, list or string, false and zero all count as empty.
  if (m.is_null()) return true;
  if (m.is_object() || m.is_array()) return m.empty();
  if (m.is_string()) return m.get_ref<const std::string&>().empty();
  if (m.is_boolean()) return !m.get<bool>();
  if (m.is_number()) return m.get<double>() == 0.0;
  return false;
}

bool needs_full_validation(const Json& manifest) {
  // Unless both mappings are present and non-empty, only the base check runs.
  return non_empty_object(member(manifest, "resources")) && non_empty_object(member(manifest, "requirements"));
}

}  // namespace

Json load_base_manifest_schema() {
  // The schema is read afresh on every call, and each caller extends its own copy.
  auto path = data_dir() / "zandrel" / "spec" / "base_manifest_spec.yaml";
  return yaml_load(read_text_file(path));
}

Json& update_manifest_schema(Json& schema, const Json& api_spec) {
  // A schema that is not a mapping is reset to an empty mapping before anything is added.
  if (!schema.is_object()) schema = Json::object();
  const Json* paths = member(api_spec, "paths");
  if (!paths || !paths->is_object()) return schema;
  const Json* components = member(api_spec, "components");
  const Json* models = components ? member(*components, "schemas") : nullptr;
  for (const auto& [path, item] : paths->items()) {
    const Json* post = member(item, "post");
    if (!post || !post->is_object()) continue;
    const Json* op = member(*post, "operationId");
    // Only POST operations whose operationId starts with Create_v1 and whose JSON request body is
    // a $ref contribute.
    if (!op || !op->is_string() || !starts_with(op->get<std::string>(), "Create_v1")) continue;
    const Json* body = member(*post, "requestBody");
    const Json* content = body ? member(*body, "content") : nullptr;
    const Json* media = content ? member(*content, "application/json") : nullptr;
    const Json* body_schema = media ? member(*media, "schema") : nullptr;
    const Json* ref = body_schema ? member(*body_schema, "$ref") : nullptr;
    if (!ref || !ref->is_string()) continue;
    std::string model_name = after_last_slash(ref->get<std::string>());

    // The resource type is built from the API path. The first two '/'-separated pieces are
    // skipped, as are empty pieces and `{...}` placeholders, and the rest is joined with dots
    // after `$core.`.
    std::vector<std::string> api_parts;
    std::vector<std::string> segments = split(path, '/');
    for (size_t i = 2; i < segments.size(); ++i)
      if (!segments[i].empty() && segments[i][0] != '{') api_parts.push_back(segments[i]);
    std::string resource_type = "$core." + join(api_parts, ".");

    const Json* model = models && models->is_object() ? member(*models, model_name.c_str()) : nullptr;
    if (!model) continue;
    // The model is stored under its own name with the API path added. The type's resources are
    // declared as a mapping whose values follow the request body schema, and
    // search_parameter_example later follows that schema's $ref.
    Json copy = *model;
    if (copy.is_object()) copy["path"] = path;
    ensure_object(ensure_object(schema, "components"), "schemas")[model_name] = std::move(copy);
    Json& types = ensure_object(ensure_object(ensure_object(schema, "properties"), "resources"), "properties");
    types[resource_type] = Json{{"type", "object"}, {"additionalProperties", *body_schema}};
  }
  return schema;
}

std::optional<Json> search_parameter_example(const Json& schema, const std::string& resource_type,
                                             const std::string& parameter) {
  // Follows resources, then the type, then additionalProperties, then $ref to reach the model. The
  // parameter is looked for among the model's properties first, then among the properties of each
  // oneOf alternative of each property, in order. Any missing link gives nullopt.
  const Json* props = member(schema, "properties");
  const Json* resources = props ? member(*props, "resources") : nullptr;
  const Json* types = resources ? member(*resources, "properties") : nullptr;
  const Json* entry = types ? member(*types, resource_type.c_str()) : nullptr;
  const Json* additional = entry ? member(*entry, "additionalProperties") : nullptr;
  const Json* ref = additional ? member(*additional, "$ref") : nullptr;
  if (!ref || !ref->is_string()) return std::nullopt;
  const Json* components = member(schema, "components");
  const Json* models = components ? member(*components, "schemas") : nullptr;
  const Json* model = models ? member(*models, after_last_slash(ref->get<std::string>()).c_str()) : nullptr;
  if (!model) return std::nullopt;
  const Json* properties = member(*model, "properties");
  if (!properties || !properties->is_object()) return std::nullopt;
  if (auto ex = example_of(*properties, parameter)) return ex;
  for (const auto& [name, prop] : properties->items()) {
    const Json* one_of = member(prop, "oneOf");
    if (!one_of || !one_of->is_array()) continue;
    for (const auto& alternative : *one_of) {
      const Json* alt_props = member(alternative, "properties");
      if (!alt_props) continue;
      if (auto ex = example_of(*alt_props, parameter)) return ex;
    }
  }
  return std::nullopt;
}

// Import links are followed starting from depth 0.
Parsed parse_variable(const std::string& text, const Json& manifest) { return parse_reference(text, manifest, 0); }

void walk_replace(const std::string& resource_type, const Json& manifest, const Json& schema, Json& node) {
  walk_replace_in(resource_type, manifest, schema, node);
}

std::string remove_middle_parts(const std::string& text) {
  std::vector<std::string> parts = split(text, '.');
  // The first part is always kept, and a text of two parts or fewer comes back unchanged.
  // `$core.compute.$web.sets` gives `$core.compute.sets`.
  if (parts.size() <= 2) return text;
  std::vector<std::string> kept{parts[0]};
  for (size_t i = 1; i < parts.size(); ++i)
    if (!starts_with(parts[i], "$")) kept.push_back(parts[i]);
  return join(kept, ".");
}

Json& mutate_resource_types(Json& manifest) {
  mutate_resource_types_in(manifest);
  return manifest;
}

Json& mutate_manifest(Json& manifest, const Json& schema) {
  mutate_manifest_in(manifest, schema);
  return manifest;
}

namespace {

// The base check, done on the validator's own tree, which is then kept for
// the full check.
nlohmann::json check_base(const Json& manifest, const Json& schema) {
  // The caller's manifest is converted once here, and the rewrites of the extended check happen on
  // this copy.
  nlohmann::json doc(manifest);
  // An empty manifest skips schema validation but still meets check_is_mapping. That check refuses
  // anything that is not a mapping, null included.
  if (!is_empty_manifest(manifest)) validate_document(doc, schema);
  check_is_mapping(manifest);
  return doc;
}

void check_extended(nlohmann::json& doc, const Json& schema) {
  // References are replaced before validation, because a reference string would otherwise fail a
  // typed property.
  mutate_manifest_in(doc, schema);
  validate_document(doc, schema);
}

}  // namespace

void validate_manifest_with_specs(const Json& manifest, const std::vector<Json>& api_specs) {
  Json schema = load_base_manifest_schema();
  nlohmann::json doc = check_base(manifest, schema);
  // Only API documents that are non-empty mappings extend the schema. If none does, the base check
  // stands.
  if (!needs_full_validation(manifest)) return;
  bool extended = false;
  for (const auto& spec : api_specs) {
    if (!spec.is_object() || spec.empty()) continue;
    update_manifest_schema(schema, spec);
    extended = true;
  }
  if (extended) check_extended(doc, schema);
}

void validate_manifest(const Json& manifest, const std::string& repository_url) {
  Json schema = load_base_manifest_schema();
  nlohmann::json doc = check_base(manifest, schema);
  if (!needs_full_validation(manifest)) return;

  Repository repo(repository_url);
  bool extended = false;
  // needs_full_validation has already made sure requirements is a non-empty mapping, so the
  // pointer from member is never null here.
  for (const auto& [name, spec] : (*member(manifest, "requirements")).items()) {
    VersionRequirement req;
    if (spec.is_object()) {
      // Both bounds are optional, and an empty text leaves that end open.
      std::string from = bound_text(member(spec, "from_version"));
      std::string to = bound_text(member(spec, "to_version"));
      if (!from.empty()) req.from_version = from;
      if (!to.empty()) req.to_version = to;
    }
    std::string version;
    Json api;
    try {
      version = get_target_version(repo.get_versions(name, std::nullopt, /*skip_latest=*/true, /*stable=*/true), req);
      api = repo.openapi_spec(name, version);
    } catch (const ManifestNotFound& e) {
      // A requirement the repository cannot give (offline, not published)
      // leaves the manifest with the base check only, as the user is told.
      // Anything else, a broken API document above all, fails the check.
      secho("Error getting user api spec for " + name + ": " + e.what(), Color::Red);
      return;
    }
    // A cycle in the API document's schemas is reported with the requirement's name and version.
    try {
      check_schema_cycles(api);
    } catch (const ValueError& e) {
      throw ValueError("Invalid API document of " + name + " " + version + ": " + e.what());
    }
    // An empty API document adds nothing and does not by itself start the extended check.
    if (api.is_object() && !api.empty()) {
      update_manifest_schema(schema, api);
      extended = true;
    }
  }
  if (extended) check_extended(doc, schema);
}

}  // namespace zandrel
