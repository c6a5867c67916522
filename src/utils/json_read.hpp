// Reading JSON that comes from outside the program (files, answers,
// arguments) into the Json tree, with the program's own messages.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace zandrel {

// Deepest nesting of lists and mappings accepted in any JSON or YAML read
// from outside the program. Everything that walks a tree recursively
// (printing, converting, comparing) relies on it.
inline constexpr std::size_t kMaxNesting = 512;

// Throws ValueError with a message of the program's own ("{what} is not
// valid JSON: ... (line L, column C)") for bad syntax, numbers out of range
// and nesting beyond kMaxNesting. `what` names the source ("the token
// cache", "the answer").
Json parse_json(std::string_view text, std::string_view what = "the document");

// Throws the nesting error of parse_json, if any, without parsing.
void check_json_nesting(std::string_view text, std::string_view what);

// parse_json without the message: false for text it refuses.
bool try_parse_json(std::string_view text, Json& out);

// What a JSON library failure says about the data, in the program's words:
// "expected an object, found a list", "the field 'name' is missing".
std::string json_error_reason(const nlohmann::json::exception& e);

}  // namespace zandrel
