// Reading members of platform records.
#pragma once
#include <string>

#include "utils/json.hpp"

namespace zandrel {

// The text member `key` of `obj`; "" when it is missing or not text (or
// `obj` is no object).
std::string text_field(const Json& obj, const char* key);

}  // namespace zandrel
