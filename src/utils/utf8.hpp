// UTF-8 checks, and text that is not UTF-8 carried through readers and
// writers that take UTF-8 only.
#pragma once
#include <string>
#include <string_view>

namespace zandrel {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included), or
// npos when the whole text is valid.
size_t invalid_utf8_at(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return invalid_utf8_at(s) == std::string_view::npos; }
// Line number (from 1) of the byte at `offset`.
size_t line_at(std::string_view s, size_t offset);

// Each stray byte 0x80..0xFF becomes the private-use code point
// U+10FF00 + byte, and back. Valid UTF-8 passes unchanged both ways.
std::string stray_bytes_to_marks(std::string_view s);
std::string marks_to_stray_bytes(std::string_view s);
// Marks shown as the escapes "\xe4" (for listings).
std::string marks_shown(std::string_view s);

}  // namespace zandrel
