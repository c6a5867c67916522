// Checking documents (manifests, build configurations) against OpenAPI 3.0
// schema objects.
#pragma once
#include <string>

#include "utils/json.hpp"

namespace zandrel {

// Checks `document` against `schema`; does nothing when either is empty
// (null, {}, [], "", false or 0). A violation throws ValueError
// "{message} in {path}" for the most relevant violation, the path written
// as $, .key and [index] (e.g. "$.images[0]"). A schema that can't be used
// (a reference to a missing model, say) throws ValueError "Invalid schema:
// ...".
void validate_yaml(const Json& document, const Json& schema);

// validate_yaml for a document already in the validator's own tree type,
// so that a large document checked twice is converted once. Checks even
// an empty document.
void validate_document(const nlohmann::json& document, const Json& schema);

// Throws ValueError when a schema applies itself to the same value without
// end: a chain of $ref, allOf, anyOf, oneOf or not that leads back to where
// it started (validators would recurse until the stack overflows).
void check_schema_cycles(const Json& schema);

// The OpenAPI 3.0 schema rewritten as the JSON Schema draft 4 that the
// validator reads: `nullable` admits null, read-only properties are not
// required (a manifest is what gets sent), and annotations such as
// `example` and `format` are left out. Exposed for the benchmark, which
// hands the same schema to a reference validator.
Json openapi_to_json_schema(const Json& schema);

}  // namespace zandrel
