// Small readers and makers of the JSON records the platform services
// exchange, shared by every resource family.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "output/table.hpp"
#include "utils/json.hpp"

namespace zandrel {

// Only the listed keys of `obj`, in the order the service returned them.
Json pick(const Json& obj, const std::vector<std::string>& keys);
// `pick` applied to each record of a list.
Json pick_all(const Json& list, const std::vector<std::string>& keys);

// The text member `key` of `obj`; "" when it is missing or not text.
std::string text_field(const Json& obj, const char* key);

// A reference to a record of a collection: the collection path followed by
// the UUID.
std::string ref(const char* collection, const std::string& uuid);

// The value, or JSON null when there is none.
Json or_null(const std::optional<std::string>& v);

// A table column that shows an empty cell for a missing or null value.
FieldSource text_or_empty(std::string key);

}  // namespace zandrel
