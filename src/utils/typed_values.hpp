// Typed values from command-line text: "key=value" input becomes JSON with
// the nearest type for each value.
#pragma once
#include <string>
#include <vector>

#include "utils/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

// A "key=value" text without the "=" (or not UTF-8 text).
class InvalidVariableError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// Boolean, integer, decimal number, list, map or the text unchanged.
Json convert_to_nearest_type(const std::string& text);
// "key=value" texts to a map (later keys win); malformed input is an
// InvalidVariableError.
Json convert_input_multiply(const std::vector<std::string>& params);

}  // namespace zandrel
