/*
 * Reads a text member of a record, giving an empty string whenever none applies.
 */
#include "utils/json_fields.hpp"

namespace zandrel {

std::string text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace zandrel
