/*
 * Turns command-line "key=value" texts into one JSON map, giving each value the first reading that
 * fits: boolean, integer of any size, floating number, JSON list or map, or else the text itself.
 * convert_input_multiply checks each pair and hands the value to convert_to_nearest_type. That
 * function tries as_integer before as_number, so "12" becomes an integer and only "12.0" or "1e3"
 * becomes a double. Both readers use strip_digit_underscores, which allows an underscore only
 * between two digits.
 */
#include "utils/typed_values.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "utils/errors.hpp"
#include "utils/json_integers.hpp"
#include "utils/json_read.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; the underscores removed.
// Returns false when the underscores are misplaced.
bool strip_digit_underscores(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore needs a digit on each side, so "1_000" gives "1000" while "_1", "1_", "1__0"
      // and "1_.5" are refused.
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out += s[i];
  }
  return true;
}

std::optional<Json> as_integer(const std::string& text) {
  std::string s = trim(text), digits;
  if (s.empty()) return std::nullopt;
  // The sign stays in the text handed to strtoll and strtoull, which accept it.
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start >= s.size() || !is_digit(s[start])) return std::nullopt;
  for (size_t i = start; i < s.size(); ++i)
    if (!is_digit(s[i]) && s[i] != '_') return std::nullopt;
  if (!strip_digit_underscores(s, digits)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  // A value within long long range is signed. A positive overflow is retried as unsigned, which
  // reaches up to 18446744073709551615.
  if (errno != ERANGE) return Json(v);
  if (digits[0] != '-') {
    errno = 0;
    unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
    if (errno != ERANGE) return Json(u);
  }
  // Beyond 64 bits: a number with every digit, never a rounded float.
  std::size_t first = digits.find_first_not_of("+-0");
  return big_integer_json((digits[0] == '-' ? "-" : "") + digits.substr(first));
}

std::optional<Json> as_number(const std::string& text) {
  std::string s = trim(text), clean;
  if (s.empty()) return std::nullopt;
  std::string body = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  std::string word = to_lower(body);
  // The words match in any case, with an optional sign: "-Inf" is negative infinity and "-nan" is
  // the negated NaN.
  if (word == "inf" || word == "infinity" || word == "nan") {
    double v = word == "nan" ? std::nan("") : INFINITY;
    return Json(s[0] == '-' ? -v : v);
  }
  // Decimal digits, one point, an exponent: nothing else (no hex forms).
  for (char c : body)
    if (!is_digit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-' && c != '_') return std::nullopt;
  // The whole text, sign included, is checked. The filter above has already refused every letter
  // but e and E, so hex forms and suffixes such as "1.5f" never reach strtod.
  if (!strip_digit_underscores(s, clean)) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // strtod must consume every character. "1e" and "1.2.3" stop early and are refused; "e5" and "."
  // consume nothing.
  if (end == clean.c_str() || *end != '\0') return std::nullopt;
  return Json(v);
}

}  // namespace

Json convert_to_nearest_type(const std::string& text) {
  std::string lower = to_lower(text);
  // The boolean words match in any case but are not trimmed, while the numeric readers trim. So "
  // 5 " becomes 5, but " true " stays text.
  if (lower == "true") return true;
  if (lower == "false") return false;
  if (auto i = as_integer(text)) return *i;
  if (auto d = as_number(text)) return *d;
  if (text.size() >= 2 && ((text.front() == '[' && text.back() == ']') || (text.front() == '{' && text.back() == '}'))) {
    // Too deep is an error; other bad JSON stays text.
    check_json_nesting(text, "the value");
    if (Json v; try_parse_json(text, v)) return v;
  }
  return text;
}

namespace {

// Arguments go out as JSON, which holds only UTF-8 text.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length. A byte that cannot lead a sequence, such as a stray
    // continuation byte, gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // Leads C0 and C1 would be overlong two-byte forms. A sequence cut short by the end of the
    // text also fails.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2)) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    if (n == 3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0)) return false;  // overlong, surrogates
    }
    if (n == 4) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // Leads past F4, and F4 followed by 90 or more, would encode code points beyond U+10FFFF; F0
      // followed by less than 90 is overlong.
      if ((c == 0xf0 && d < 0x90) || c > 0xf4 || (c == 0xf4 && d >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

Json convert_input_multiply(const std::vector<std::string>& params) {
  Json out = Json::object();
  for (const auto& param : params) {
    // The split is at the first "=", so the value may itself hold "=" ("a=b=c" gives key "a" and
    // value "b=c"), and an empty key ("=x") is accepted. A missing "=" is reported before any
    // UTF-8 check.
    auto eq = param.find('=');
    if (eq == std::string::npos) throw InvalidVariableError("Invalid variable format: '" + param + "'. Expected 'key=value'.");
    std::string key = param.substr(0, eq);
    if (!valid_utf8(param)) throw InvalidVariableError("Invalid variable format: '" + param + "'. It is not UTF-8 text.");
    try {
      // Assignment by key, so a repeated key keeps its last value.
      out[key] = convert_to_nearest_type(param.substr(eq + 1));
    } catch (const ValueError& e) {
      // A ValueError from the value, such as over-deep JSON, is rethrown with the key named.
      throw ValueError("Invalid value of '" + key + "': " + e.what());
    }
  }
  return out;
}

}  // namespace zandrel
