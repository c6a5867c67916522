// Text from outside (servers, repositories, files) made safe to show: no
// terminal control sequences, no passwords inside URLs, bounded length.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zandrel {

// Control characters (C0, DEL and the C1 range) and bytes that are not
// UTF-8 written as visible escapes ("\x1b", "\r", "\u009b", "\xff"); with
// `keep_layout` newlines and tabs stay.
std::string printable(std::string_view text, bool keep_layout = false);

// Whether printable() would leave the text as it is.
bool is_printable(std::string_view text, bool keep_layout = false);

bool has_line_break(std::string_view text);
bool has_control_char(std::string_view text);

// Every "scheme://user:password@host" in the text with the password replaced
// by "***".
std::string hide_url_passwords(std::string_view text);

// `text` cut to `limit` bytes (on a UTF-8 boundary) with "... (N bytes)"
// appended when it was longer.
std::string shortened(std::string_view text, size_t limit);

// A byte count for messages: "512 KiB", "256 MiB".
std::string size_text(size_t bytes);

}  // namespace zandrel
