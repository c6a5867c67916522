// Manifest validation: the base schema of the manifest format, extended by
// the API descriptions of the elements a manifest requires, and the
// replacement of references to other resources by example values so that
// the extended schema can type them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

// One parsed reference text such as "$core.compute.sets.$core_set:uuid".
struct Parsed {
  std::string input_string;
  bool valid = true;
  std::string error;
  std::string resource_type;  // with its "$"
  std::string element_name;
  std::vector<std::string> resource_paths;
  std::string resource_name;  // without its "$"
  std::string value;          // the field after ":"
  bool is_variable = false;
  bool is_resource = false;
  bool is_resource_type = false;
  bool is_imported = false;
};

// The manifest schema shipped in the data folder, read anew on every call.
Json load_base_manifest_schema();

// Adds the creatable collections of one API description to `schema`
// (models under components/schemas, resource types under
// properties/resources/properties). Returns `schema`.
Json& update_manifest_schema(Json& schema, const Json& api_spec);

// The non-null example of a parameter of a resource type's model, looked
// up in the model's properties and then in the alternatives of its oneOf
// properties.
std::optional<Json> search_parameter_example(const Json& schema, const std::string& resource_type,
                                             const std::string& parameter);

Parsed parse_variable(const std::string& text, const Json& manifest);

// Replaces variable references inside `node` (a resource body of type
// `resource_type`) by example values, in place.
void walk_replace(const std::string& resource_type, const Json& manifest, const Json& schema, Json& node);

// "$core.iam.organizations.$org.members" -> "$core.iam.organizations.members".
std::string remove_middle_parts(const std::string& text);

Json& mutate_resource_types(Json& manifest);
Json& mutate_manifest(Json& manifest, const Json& schema);

// The whole validation: the base schema, then, when the manifest has
// resources and requirements, the schema extended by the API descriptions
// that the required elements publish in the repository at
// `repository_url`. A requirement whose description can't be read prints
// a red line and ends the validation without error. Violations throw
// ValueError "{message} in {path}". The manifest is not changed.
void validate_manifest(const Json& manifest, const std::string& repository_url);

// The same with the API descriptions already at hand (no repository).
void validate_manifest_with_specs(const Json& manifest, const std::vector<Json>& api_specs);

}  // namespace zandrel
