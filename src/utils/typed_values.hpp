// Typed values from command-line text: "key=value" input becomes JSON with
// the nearest type for each value.
#pragma once
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

// Boolean, integer, decimal number, list, map or the text unchanged.
Json convert_to_nearest_type(const std::string& text);
// "key=value" texts to a map (later keys win); malformed input is a usage
// error.
Json convert_input_multiply(const std::vector<std::string>& params);

}  // namespace zandrel
