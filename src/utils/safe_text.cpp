#include "utils/safe_text.hpp"

#include "utils/text.hpp"

#include <optional>

namespace zandrel {

namespace {

void hex_escape(std::string& out, unsigned value, int digits, const char* prefix) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += hex[(value >> (4 * d)) & 15];
}

// The code point at `i` when the bytes there are well-formed UTF-8 (the
// shortest form, no surrogate, at most U+10FFFF), advancing `i`; nullopt,
// with `i` unchanged, otherwise. An overlong form such as C0 9B would be
// ESC to a lenient terminal.
std::optional<char32_t> next_utf8(std::string_view text, size_t& i) {
  size_t at = i;
  char32_t cp = utf8_next(text, at);
  size_t len = at - i;
  bool ok = len > 1 && !(len == 2 && cp < 0x80) && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
            !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (!ok) return std::nullopt;
  i = at;
  return cp;
}

// C1 controls, and the marks that reorder text on the screen (bidirectional
// embeddings, overrides and isolates): a name could hide behind them.
bool hidden_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
      else if (keep_layout && (c == '\n' || c == '\t')) out += static_cast<char>(c);
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else hex_escape(out, c, 2, "\\x");
      continue;
    }
    size_t start = i;
    auto cp = next_utf8(text, i);
    if (!cp) {
      // Not UTF-8: a lone byte such as 0x9b is CSI to some terminals.
      hex_escape(out, c, 2, "\\x");
      ++i;
    } else if (hidden_control(*cp)) {
      hex_escape(out, *cp, 4, "\\u");
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool is_printable(std::string_view text, bool keep_layout) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7f) && !(keep_layout && (c == '\n' || c == '\t'))) return false;
      ++i;
      continue;
    }
    auto cp = next_utf8(text, i);
    if (!cp || hidden_control(*cp)) return false;
  }
  return true;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool has_control_char(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string hide_url_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) break;
    size_t auth = mark + 3;
    // The authority ends at the first "/", "?", "#", blank or quote.
    size_t end = auth;
    size_t at = std::string_view::npos;
    while (end < text.size()) {
      char c = text[end];
      if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
          c == '<' || c == '>')
        break;
      if (c == '@') at = end;
      ++end;
    }
    out.append(text.substr(i, auth - i));
    if (at != std::string_view::npos) {
      std::string_view userinfo = text.substr(auth, at - auth);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon));
        out += ":***";
      } else {
        out.append(userinfo);
      }
      out.append(text.substr(at, end - at));
    } else {
      out.append(text.substr(auth, end - auth));
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string shortened(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string size_text(size_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (u < 4 && bytes >= 1024 && bytes % 1024 == 0) bytes /= 1024, ++u;
  return std::to_string(bytes) + " " + units[u];
}

}  // namespace zandrel
