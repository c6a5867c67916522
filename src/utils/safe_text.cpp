#include "utils/safe_text.hpp"

#include "utils/text.hpp"

namespace zandrel {

namespace {

void hex_escape(std::string& out, unsigned value, int digits, const char* prefix) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += hex[(value >> (4 * d)) & 15];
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
    char32_t cp = utf8_next(text, i);
    if (i == start + 1) {
      // Not UTF-8: a lone byte such as 0x9b is CSI to some terminals.
      hex_escape(out, c, 2, "\\x");
    } else if (cp >= 0x80 && cp <= 0x9f) {
      hex_escape(out, cp, 4, "\\u");  // C1 controls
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
    size_t start = i;
    char32_t cp = utf8_next(text, i);
    if (i == start + 1 || (cp >= 0x80 && cp <= 0x9f)) return false;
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
