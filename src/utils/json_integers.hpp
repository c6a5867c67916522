// Integers beyond 64 bits in the Json tree. The library would read such a
// number as a rounded double; the program's JSON reader (parse_json) and
// YAML reader keep every digit instead, as a binary value of this subtype
// whose bytes are the decimal digits ('-' first when negative). JSON text
// never yields binary values otherwise.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace zandrel {

inline constexpr std::uint8_t kBigIntegerSubtype = 0x69;
Json big_integer_json(std::string_view digits);
bool is_big_integer(const Json& v);
std::string big_integer_digits(const Json& v);

// dump(indent), except that big integers are written as number tokens.
std::string json_text(const Json& v, int indent = -1);

}  // namespace zandrel
