// One YAML scalar as the YAML writer (utils/yaml.hpp) writes it, for text
// that is put into YAML written by other means (templates).
#pragma once
#include <string>

#include "utils/json.hpp"

namespace zandrel {

// Always on one line, strings quoted only when needed. With
// `double_quoted`, a string is always written in double quotes, where any
// character can be given as an escape.
std::string yaml_scalar(const Json& value, bool double_quoted = false);

}  // namespace zandrel
