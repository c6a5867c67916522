// Small text helpers shared across the program.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

std::vector<std::string> split(const std::string& s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string trim(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Shortest text that reads back as the same double, always with a fraction
// or an exponent: 1.0, 0.5, 1e-05, 1e+16, inf, nan.
std::string float_repr(double d);

// A string as a quoted literal: single quotes unless the text holds a single
// quote and no double quote; backslashes and control characters escaped.
std::string quoted_literal(std::string_view s);

// Display width of UTF-8 text on a terminal (wide East Asian characters
// count two, combining marks zero).
size_t display_width(std::string_view s);

// Decodes one UTF-8 code point at `i`, advancing `i`; invalid bytes decode
// as U+FFFD one at a time.
char32_t utf8_next(std::string_view s, size_t& i);
int codepoint_width(char32_t c);

}  // namespace zandrel
