/*
 * Helpers that cut JSON records down to chosen keys, join a collection path with a UUID, and turn
 * optional text into JSON or a table column.
 */
#include "commands/base/records.hpp"

#include <algorithm>

namespace zandrel {

// Anything that is not an object gives an empty object; listed keys missing from obj are skipped.
Json pick(const Json& obj, const std::vector<std::string>& keys) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) out[it.key()] = it.value();
  return out;
}

Json pick_all(const Json& list, const std::vector<std::string>& keys) {
  Json out = Json::array();
  if (list.is_array())
    for (const auto& item : list) out.push_back(pick(item, keys));
  return out;
}

// Joins the two by plain concatenation, with no separator added.
std::string ref(const char* collection, const std::string& uuid) { return collection + uuid; }

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

FieldSource text_or_empty(std::string key) { return OptionalField{std::move(key)}; }

}  // namespace zandrel
