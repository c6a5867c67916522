// Built-in filters, tests, global functions and the methods of text, lists
// and maps that templates call (`name.upper()`, `d.items()`), with the
// behaviour and argument names of the reference template language.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <unordered_map>

#include "utils/text.hpp"
#include "utils/url.hpp"
#include "template/ast.hpp"
#include "template/builtins.hpp"
#include "template/params.hpp"

namespace zandrel::tmpl::detail {

// Declared ahead of the anonymous namespace because `f_attr` inside it asks `has_method`, and the
// bound functions below dispatch through `call_method`. Both are defined at the end of the file in
// the enclosing namespace.
Value call_method(const Value& obj, std::string_view name, const CallArgs& args);
bool has_method(const Value& obj, std::string_view name);

namespace {


// Default result of `dict.get` and `dict.setdefault` when the template passes no default.
const Value kNone{nullptr};
const Value kUndef{};

// Text comes back as the very same value, so a string marked safe keeps that mark. Every other
// kind is rendered through `to_str` into a new plain string.
Value str_value(const Value& v) {
  if (v.kind() == K::String) return v;
  return Value(to_str(v));
}

// soft_str: text stays as it is (escaped text stays escaped).
Value soft_str(const Value& v) { return str_value(v); }

// Used to build case-insensitive sort, group and unique keys. Only text is lowered; numbers and
// other kinds pass through so they still compare by their own rules.
Value lower_if_text(const Value& v) {
  if (v.kind() == K::String) return Value(py_lower(sv(v)));
  return v;
}

// ---- attribute getters for sort / map / groupby ----

std::vector<Value> attribute_parts(const Value& attr) {
  // Splits a dotted attribute path into lookup steps. All-digit parts become integers so they
  // index lists: "user.0.name" gives ["user", 0, "name"]. A non-text attribute such as the integer
  // 2 is a single step. None or undefined gives no steps, which means the item itself.
  std::vector<Value> parts;
  if (attr.kind() == K::None || attr.kind() == K::Undefined) return parts;
  if (attr.kind() == K::String) {
    for (const std::string& p : split(sv(attr), '.')) {
      bool digits = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits)
        parts.emplace_back(static_cast<std::int64_t>(std::stoll(p)));
      else
        parts.emplace_back(p);
    }
    return parts;
  }
  parts.push_back(attr);
  return parts;
}

// Follows the steps one `getitem` at a time. When a step yields undefined and a non-None default
// is given, the default replaces it and any later steps continue from the default. Lowering for
// case-insensitive keys happens only once, at the end.
Value attr_get(Value item, const std::vector<Value>& parts, const Value* dflt, bool ignore_case) {
  for (const Value& part : parts) {
    item = getitem(item, part);
    if (dflt && dflt->kind() != K::None && item.kind() == K::Undefined) item = *dflt;
  }
  if (ignore_case) item = lower_if_text(item);
  return item;
}

// ---- sorting ----

void stable_sort_by(std::vector<std::pair<Value, Value>>& keyed, bool reverse) {
  // Descending order swaps the comparison arguments rather than reversing an ascending result.
  // Items with equal keys therefore keep their input order in both directions: keys [1a, 1b] stay
  // [1a, 1b] even when reversed.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return reverse ? py_lt(b.first, a.first) : py_lt(a.first, b.first);
  });
}

// Materialises any iterable the engine knows (list, map keys, text characters, undefined) into a
// fresh vector the caller may move from.
std::vector<Value> iterate(const Value& v) {
  std::vector<Value> out;
  to_items(v, out);
  return out;
}

// The items of an iterable without copying a list's.
template <class F>
void for_items(const Value& v, F&& f) {
  // Lists are walked in place; every other kind is expanded into a temporary vector first.
  if (v.kind() == K::List) {
    for (const Value& x : items(v)) f(x);
    return;
  }
  std::vector<Value> xs;
  to_items(v, xs);
  for (const Value& x : xs) f(x);
}

// ---- number parsing as the reference language's int() and float() ----

bool parse_int_text(std::string_view text, int base, Value& out) {
  // Trimming works on code points so that Unicode white space around the number is removed too,
  // then the rest is handled as UTF-8 bytes.
  std::u32string u = to_u32(text);
  std::size_t b = 0, e = u.size();
  while (b < e && py_isspace(u[b])) ++b;
  while (e > b && py_isspace(u[e - 1])) --e;
  std::string s = to_utf8(std::u32string_view(u).substr(b, e - b));
  std::size_t i = 0;
  bool neg = false;
  // At most one sign is taken; the sign is remembered and passed to GMP as a leading '-'.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // A 0x, 0o or 0b prefix is skipped only when it matches the base. "0x1F" in base 16 reads as
  // "1F", but in base 10 the 'x' is rejected as a digit.
  if (i + 1 < s.size() && s[i] == '0') {
    char p = static_cast<char>(s[i + 1] | 0x20);
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) {
      i += 2;
      // A single underscore may follow the prefix, as in "0x_1F".
      if (i < s.size() && s[i] == '_') ++i;
    }
  }
  // A string holding only a sign or only a prefix has no digits and fails.
  if (i >= s.size()) return false;
  std::string digits = neg ? "-" : "";
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // An underscore must follow a digit and be followed by a digit. "1_000" passes; "_1", "1_" and
    // "1__0" fail.
    if (c == '_') {
      if (!prev_digit || i + 1 >= s.size() || s[i + 1] == '_') return false;
      prev_digit = false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = (c | 0x20) - 'a' + 10;
    else
      return false;
    // Letters count as digits 10 to 35, so "z" is valid only in base 36, and "9" is rejected in
    // base 8.
    if (d >= base) return false;
    digits += c;
    prev_digit = true;
  }
  // Over the reference's digit limit its int() fails, and `int` falls back
  // to reading a float.
  if (digits.size() - neg > kMaxIntDigits && (base & (base - 1)) != 0) return false;
  return parse_int_digits(digits, base, out);
}

// The integer part of a finite float, of any size.
Value float_to_int(double d) {
  // NaN and infinities have no integer part and fail with the reference's messages.
  if (std::isnan(d)) fail("cannot convert float NaN to integer");
  if (std::isinf(d)) fail("cannot convert float infinity to integer");
  // 9.2e18 lies just under 2^63 (about 9.223e18), so the truncated value always fits int64. Larger
  // magnitudes go through GMP, which converts the integer part exactly.
  if (std::fabs(d) < 9.2e18) return Value(static_cast<std::int64_t>(std::trunc(d)));
  return int_value(BigInt::from_double(d));
}

// Accepts what the reference's float() accepts from text: optional white space, sign, digits with
// single underscores, a fraction, an exponent, or the words inf, infinity and nan in any case.
bool parse_float_text(std::string_view text, double& out) {
  std::u32string u = to_u32(text);
  std::size_t b = 0, e = u.size();
  while (b < e && py_isspace(u[b])) ++b;
  while (e > b && py_isspace(u[e - 1])) --e;
  std::string s = to_utf8(std::u32string_view(u).substr(b, e - b));
  if (s.empty()) return false;
  // The lowered copy serves only to match the special words. The digit scan below reads the
  // original text, which is why it also accepts 'E'.
  std::string lower = py_lower(s);
  std::string body = lower;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body = body.substr(1);
  }
  if (body == "inf" || body == "infinity") {
    out = sign * INFINITY;
    return true;
  }
  // The sign is dropped for nan, so "-nan" also yields a NaN.
  if (body == "nan") {
    out = NAN;
    return true;
  }
  // Digits with single underscores between them, a fraction, an exponent.
  std::string clean;
  // An underscore is dropped only when digits stand on both sides: "1_000.5" passes, while "1_.5"
  // and "1._5" fail.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return false;
      continue;
    }
    // Only digits, '.', 'e', 'E' and signs reach strtod. Hexadecimal floats such as "0x1p3" and
    // words other than those handled above are therefore rejected.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return false;
    clean += c;
  }
  // Requires at least one digit, so ".", "e" or "+" alone fail before strtod is called.
  if (clean.empty() || clean.find_first_of("0123456789") == std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  // strtod must consume everything. "1e" stops after the "1" and is rejected, and "1.2.3" stops at
  // the second dot. An overflowing exponent such as "1e999" is accepted as infinity.
  if (end != clean.c_str() + clean.size()) return false;
  out = d;
  return true;
}

// ---- JSON (tojson) ----

void json_string(std::string& out, std::string_view s) {
  // Writes a double-quoted JSON string and escapes everything outside printable ASCII, so the
  // output is pure ASCII.
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Fast path for printable ASCII other than the quote and the backslash; these bytes are copied
    // unchanged.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t c = utf8_next(s, i);
    char buf[16];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x10000) {
          char32_t v = c - 0x10000;
          std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                        static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        }
        out += buf;
    }
  }
  out += '"';
}

// NaN and the infinities are written as the bare tokens NaN, Infinity and -Infinity, as the
// reference's JSON encoder does by default. Finite numbers use the shortest round-trip repr.
std::string json_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_repr(d);
}

// The `open` vector holds the identities of the lists and maps currently being written, from the
// outermost down.
void json_dump(std::string& out, const Value& v, const std::string* indent, int level,
               std::vector<const void*>& open);

// Entry point; starts with no container open.
void json_dump(std::string& out, const Value& v, const std::string* indent, int level) {
  std::vector<const void*> open;
  json_dump(out, v, indent, level, open);
}

void json_dump(std::string& out, const Value& v, const std::string* indent, int level,
               std::vector<const void*>& open) {
  // Scoped guard for one container. It fails if the same list or map is already open further up (a
  // container inside itself) or if nesting passes `kMaxDepth`. The destructor pops the entry, so
  // one container may appear in several sibling places.
  struct Open {
    std::vector<const void*>& stack;
    Open(std::vector<const void*>& st, const void* p) : stack(st) {
      for (const void* q : stack)
        if (q == p) fail("Circular reference detected");
      if (stack.size() > kMaxDepth) fail("maximum recursion depth exceeded while encoding a JSON object");
      stack.push_back(p);
    }
    ~Open() { stack.pop_back(); }
  };
  // Checks the output length each time a value starts, so a huge structure fails once the text
  // passes `kMaxText` instead of growing without bound.
  check_size(static_cast<double>(out.size()), kMaxText);
  // With indentation, each element starts on a new line indented `lvl` times by the indent string.
  auto newline = [&](int lvl) {
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += *indent;
  };
  switch (v.kind()) {
    case K::None: out += "null"; return;
    case K::Bool: out += Access::b(v) ? "true" : "false"; return;
    case K::Int: out += int_text(v); return;
    case K::Float: out += json_float(Access::f(v)); return;
    case K::String: json_string(out, sv(v)); return;
    case K::List: {
      const auto& xs = items(v);
      // Empty containers are written as "[]" or "{}" without a guard or line break, even when
      // indenting.
      if (xs.empty()) {
        out += "[]";
        return;
      }
      Open guard(open, Access::ptr(v));
      out += '[';
      for (std::size_t i = 0; i < xs.size(); ++i) {
        // With indentation the separator is a bare comma because a newline follows it; without
        // indentation it is ", ".
        if (i) out += indent ? "," : ", ";
        if (indent) newline(level + 1);
        json_dump(out, xs[i], indent, level + 1, open);
      }
      if (indent) newline(level);
      out += ']';
      return;
    }
    case K::Map: {
      const auto& es = Access::map(v).entries;
      if (es.empty()) {
        out += "{}";
        return;
      }
      Open guard(open, Access::ptr(v));
      // The entries are copied so that sorting by key leaves the map's own insertion order
      // untouched.
      std::vector<std::pair<Value, Value>> sorted = es;
      for (const auto& e : sorted) {
        K k = e.first.kind();
        // Key kinds are checked before sorting, so an unsupported key fails with the reference's
        // message rather than a comparison error.
        if (k != K::String && k != K::Int && k != K::Float && k != K::Bool && k != K::None)
          fail("keys must be str, int, float, bool or None, not " + type_name(e.first));
      }
      // Keys are always sorted, as with the reference's sort_keys. Keys of different kinds can
      // make `py_lt` fail.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto& a, const auto& b) { return py_lt(a.first, b.first); });
      out += '{';
      bool first = true;
      for (const auto& [k, val] : sorted) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(level + 1);
        // Non-text keys become JSON strings. A float uses its JSON text, booleans become "true" or
        // "false", None becomes "null", and integers use their decimal text.
        switch (k.kind()) {
          case K::String: json_string(out, sv(k)); break;
          case K::Float: json_string(out, json_float(Access::f(k))); break;
          case K::Bool: out += Access::b(k) ? "\"true\"" : "\"false\""; break;
          case K::None: out += "\"null\""; break;
          default: json_string(out, int_text(k));
        }
        out += ": ";
        json_dump(out, val, indent, level + 1, open);
      }
      if (indent) newline(level);
      out += '}';
      return;
    }
    case K::Undefined: fail("Object of type Undefined is not JSON serializable");
    default: fail("Object of type " + type_name(v) + " is not JSON serializable");
  }
}

// `count` below zero means replace every match.
std::string replace_text(std::string_view s, std::string_view old, std::string_view repl, std::int64_t count) {
  std::string out;
  if (old.empty()) {
    // One insertion per code point and one at the end.
    double inserts = static_cast<double>(s.size()) + 1;
    if (count >= 0 && static_cast<double>(count) < inserts) inserts = static_cast<double>(count);
    check_size(static_cast<double>(s.size()) + inserts * static_cast<double>(repl.size()), kMaxText);
    std::int64_t n = 0;
    std::size_t i = 0;
    // With an empty `old`, `repl` goes before each code point and once at the end. "ab" with "-"
    // gives "-a-b-"; with count 2 it stops after the second insertion and gives "-a-b".
    while (i <= s.size()) {
      if (count >= 0 && n >= count) {
        out.append(s.substr(i));
        break;
      }
      out.append(repl);
      ++n;
      if (i == s.size()) break;
      std::size_t start = i;
      utf8_next(s, i);
      out.append(s.substr(start, i - start));
    }
    return out;
  }
  std::size_t pos = 0;
  std::int64_t n = 0;
  // Matches are found left to right without overlapping, since each search resumes after the
  // previous match. The size is checked after every replacement.
  while (count < 0 || n < count) {
    std::size_t hit = s.find(old, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(repl);
    check_size(static_cast<double>(out.size()), kMaxText);
    pos = hit + old.size();
    ++n;
  }
  out.append(s.substr(pos));
  return out;
}

// str.capitalize(): the first character in title case, the rest lowered.
std::string capitalize_text(std::string_view s) {
  // An empty string returns at once because there is no first character to title-case.
  std::u32string u = to_u32(s);
  if (u.empty()) return {};
  std::string out;
  append_case(out, u[0], CaseKind::Title);
  return out + py_lower(to_utf8(std::u32string_view(u).substr(1)));
}

// A character is cased when it has a distinct lower- or upper-case form. Digits and punctuation
// are not.
bool is_cased(char32_t c) { return cp_lower(c) != c || cp_upper(c) != c; }

// str.title(): a cased character after a cased one is lowered, others raised.
std::string str_title(std::string_view s) {
  // Any uncased character resets `prev`, so a letter after an apostrophe starts a new word:
  // "they're" becomes "They'Re", as in the reference.
  std::u32string u = to_u32(s);
  std::string out;
  bool prev = false;
  for (char32_t c : u) {
    if (is_cased(c)) {
      append_case(out, c, prev ? CaseKind::Lower : CaseKind::Title);
      prev = true;
    } else {
      append_utf8(out, c);
      prev = false;
    }
  }
  return out;
}

// Width and length are counted in code points, not bytes.
std::string pad_center(std::string_view s, std::int64_t width, char32_t fill) {
  check_size(static_cast<double>(width), kMaxText);
  std::int64_t len = static_cast<std::int64_t>(u8_len(s));
  if (width <= len) return std::string(s);
  std::int64_t marg = width - len;
  // The odd leftover fill goes on the left only when both the margin and the width are odd. "ab"
  // centred to 5 has margin 3, and 3 & 5 & 1 = 1, giving "  ab ". "abc" centred to 6 has margin 3,
  // and 3 & 6 & 1 = 0, giving " abc  ".
  std::int64_t left = marg / 2 + (marg & width & 1);
  std::string f;
  append_utf8(f, fill);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) out += f;
  out += s;
  for (std::int64_t i = 0; i < marg - left; ++i) out += f;
  return out;
}

// Returns a space when no fill argument was given. Otherwise the argument must be text of exactly
// one code point, which is decoded and returned.
char32_t fill_char(const Params& p, std::size_t i) {
  if (!p[i]) return U' ';
  if (p[i]->kind() != K::String || u8_len(sv(*p[i])) != 1)
    fail("The fill character must be exactly one character long");
  std::size_t k = 0;
  return utf8_next(sv(*p[i]), k);
}

// Without a separator, the text splits on runs of white space and drops empty words. With a
// separator, every occurrence splits, and empty pieces are kept.
std::vector<Value> split_text(const std::string& s, const Value* sep, std::int64_t maxsplit, bool from_right) {
  std::vector<Value> parts;
  if (!sep || sep->kind() == K::None) {
    std::u32string u = to_u32(s);
    std::vector<std::pair<std::size_t, std::size_t>> words;
    std::size_t i = 0;
    while (i < u.size()) {
      while (i < u.size() && py_isspace(u[i])) ++i;
      if (i >= u.size()) break;
      std::size_t st = i;
      while (i < u.size() && !py_isspace(u[i])) ++i;
      words.emplace_back(st, i);
    }
    // If `maxsplit` is negative or allows at least as many words as exist, the words are returned
    // as they are.
    if (maxsplit < 0 || static_cast<std::size_t>(maxsplit) + 1 >= words.size()) {
      for (auto [a, b] : words) parts.emplace_back(to_utf8(std::u32string_view(u).substr(a, b - a)));
      return parts;
    }
    std::size_t m = static_cast<std::size_t>(maxsplit);
    // A left split takes the first m words. The remainder runs from the start of word m to the
    // end, with trailing space trimmed and inner space kept. "  a b  c  " with maxsplit 1 gives
    // ["a", "b  c"].
    if (!from_right) {
      for (std::size_t w = 0; w < m; ++w)
        parts.emplace_back(to_utf8(std::u32string_view(u).substr(words[w].first, words[w].second - words[w].first)));
      std::size_t rest = words[m].first;
      std::size_t end = u.size();
      while (end > rest && py_isspace(u[end - 1])) --end;
      parts.emplace_back(to_utf8(std::u32string_view(u).substr(rest, end - rest)));
    } else {
      std::size_t n = words.size();
      // A right split keeps the last m words. The head runs from the first non-space up to the end
      // of word n-m-1. "  a b  c  " with maxsplit 1 gives ["a b", "c"].
      std::size_t last = words[n - m - 1].second;
      std::size_t begin = 0;
      while (begin < last && py_isspace(u[begin])) ++begin;
      parts.emplace_back(to_utf8(std::u32string_view(u).substr(begin, last - begin)));
      for (std::size_t w = n - m; w < n; ++w)
        parts.emplace_back(to_utf8(std::u32string_view(u).substr(words[w].first, words[w].second - words[w].first)));
    }
    return parts;
  }
  // An explicit separator must be non-empty text. "a,,b" split on "," gives ["a", "", "b"].
  if (sep->kind() != K::String) fail("must be str or None, not " + type_name(*sep));
  const std::string& d = sv(*sep);
  if (d.empty()) fail("empty separator");
  std::vector<std::string> pieces;
  if (!from_right) {
    std::size_t pos = 0;
    std::int64_t n = 0;
    while (maxsplit < 0 || n < maxsplit) {
      std::size_t hit = s.find(d, pos);
      if (hit == std::string::npos) break;
      pieces.push_back(s.substr(pos, hit - pos));
      pos = hit + d.size();
      ++n;
    }
    pieces.push_back(s.substr(pos));
  } else {
    std::size_t end = s.size();
    std::int64_t n = 0;
    std::vector<std::string> rev;
    while (maxsplit < 0 || n < maxsplit) {
      // Searches backwards from `end`. Once fewer bytes remain than the separator holds, no
      // further match is possible.
      if (end < d.size()) break;
      std::size_t hit = s.rfind(d, end - d.size());
      if (hit == std::string::npos) break;
      rev.push_back(s.substr(hit + d.size(), end - hit - d.size()));
      end = hit;
      ++n;
    }
    rev.push_back(s.substr(0, end));
    // The pieces were collected from the right, so they are reversed back into text order.
    pieces.assign(rev.rbegin(), rev.rend());
  }
  for (auto& p : pieces) parts.emplace_back(std::move(p));
  return parts;
}

// Every test fails on empty text. The digit test also serves isnumeric and isdecimal.
bool text_is(const std::string& s, int kind) {
  // kind: 0 digit, 1 alpha, 2 alnum, 3 space, 4 lower, 5 upper
  std::u32string u = to_u32(s);
  if (u.empty()) return false;
  // islower and isupper ignore uncased characters but need at least one cased one. "a1" is lower,
  // while "1" is neither lower nor upper.
  if (kind == 4 || kind == 5) {
    bool cased = false;
    for (char32_t c : u) {
      if (!is_cased(c)) continue;
      // A title-case letter, which has both a different lower and a different upper form, counts
      // as neither lower nor upper.
      bool is_low = cp_lower(c) == c && cp_upper(c) != c;
      bool is_up = cp_upper(c) == c && cp_lower(c) != c;
      if (kind == 4 && is_up) return false;
      if (kind == 5 && is_low) return false;
      cased = true;
    }
    return cased;
  }
  for (char32_t c : u) {
    bool ok;
    // ASCII uses a direct range check. Other code points use `iswdigit`, whose answer depends on
    // the C library and its locale.
    bool digit = c < 0x80 ? (c >= '0' && c <= '9') : std::iswdigit(static_cast<wint_t>(c)) != 0;
    switch (kind) {
      case 0: ok = digit; break;
      case 1: ok = cp_isalpha(c); break;
      case 2: ok = digit || cp_isalpha(c); break;
      default: ok = py_isspace(c);
    }
    if (!ok) return false;
  }
  return true;
}

// Counts ASCII letters, digits and the underscore. Beyond ASCII it counts letters and whatever
// `iswdigit` accepts.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return cp_isalpha(c) || std::iswdigit(static_cast<wint_t>(c));
}

// "/" stays as it is in a path, but not in a query's key or value.
std::string url_quote(const std::string& s, bool for_qs) { return percent_encode(s, for_qs, for_qs ? "" : "/"); }

// Decodes only the named entities amp, lt, gt, quot, apos and nbsp, plus decimal or hex numeric
// references. The ';' must come within 10 bytes of the '&'. Anything else leaves the '&' as text
// and scanning goes on from the next byte, so "&bogus;" stays unchanged.
std::string html_unescape_basic(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t semi = s.find(';', i);
    if (semi == std::string::npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent == "nbsp") cp = 0xA0;
    else if (ent.size() > 1 && ent[0] == '#') {
      char* end = nullptr;
      long v = (ent[1] == 'x' || ent[1] == 'X') ? std::strtol(ent.c_str() + 2, &end, 16) : std::strtol(ent.c_str() + 1, &end, 10);
      // The whole entity body must parse as a number in the range 1 to 0x10FFFF. "&#x41;" becomes
      // "A", "&#12a;" is left as it is, and "&#0;" is left as it is because zero is refused.
      if (end && *end == '\0' && v > 0 && v <= 0x10FFFF) cp = static_cast<char32_t>(v);
    }
    if (!cp) {
      out += s[i++];
      continue;
    }
    append_utf8(out, cp);
    i = semi + 1;
  }
  return out;
}

// ---- filters ----

using Filter = FilterFn;

// Only an undefined value is replaced unless `boolean` is true, in which case any falsy value is
// replaced too. Without `default_value` the replacement is the empty string.
Value f_default(const Value& v, const CallArgs& a) {
  static const Value empty("");
  Params p("do_default", a, {"default_value", "boolean"});
  if (v.kind() == K::Undefined || (p.flag(1) && !v.truthy())) return p.get(0, empty);
  return v;
}

// Escaped text stays escaped through the filters that work on it as text.
Value same_safety(const Value& in, std::string out) {
  return is_safe(in) ? Access::make_safe(std::move(out)) : Value(std::move(out));
}

// Text keeps its safe mark through the lowering. Any other kind is rendered with `to_str` and
// comes back as plain text.
Value f_lower(const Value& v, const CallArgs& a) {
  Params p("do_lower", a, {});
  if (v.kind() == K::String) return same_safety(v, py_lower(sv(v)));
  return Value(py_lower(to_str(v)));
}

Value f_upper(const Value& v, const CallArgs& a) {
  Params p("do_upper", a, {});
  if (v.kind() == K::String) return same_safety(v, py_upper(sv(v)));
  return Value(py_upper(to_str(v)));
}

Value f_capitalize(const Value& v, const CallArgs& a) {
  Params p("do_capitalize", a, {});
  return same_safety(v, capitalize_text(to_str(v)));
}

// Unlike `str_title`, runs of separator characters and runs of other characters alternate here.
// Each run has its first character upper-cased and the rest lowered, so "hello-wORLD (x)" becomes
// "Hello-World (X)". The result is always plain text.
Value f_title(const Value& v, const CallArgs& a) {
  Params p("do_title", a, {});
  // Words begin after runs of `-`, white space, `(`, `{`, `[` and `<`.
  std::u32string u = to_u32(to_str(v));
  auto sep = [](char32_t c) { return c == '-' || c == '(' || c == '{' || c == '[' || c == '<' || py_isspace(c); };
  std::u32string out;
  std::size_t i = 0;
  while (i < u.size()) {
    std::size_t st = i;
    bool is_sep = sep(u[i]);
    while (i < u.size() && sep(u[i]) == is_sep) ++i;
    std::string word;
    append_case(word, u[st], CaseKind::Upper);
    out += to_u32(word + py_lower(to_utf8(std::u32string_view(u).substr(st + 1, i - st - 1))));
  }
  return Value(to_utf8(out));
}

// A null `chars` argument strips white space; otherwise the given characters are stripped from
// both ends.
Value f_trim(const Value& v, const CallArgs& a) {
  Params p("do_trim", a, {"chars"});
  return same_safety(v, py_strip(to_str(v), p[0], true, true));
}

// `count` defaults to -1, meaning every match. Both arguments are rendered to text, and the result
// is plain text whatever the input's safe mark.
Value f_replace(const Value& v, const CallArgs& a) {
  Params p("do_replace", a, {"old", "new", "count"}, 2);
  std::int64_t count = p.has(2) ? int_arg(*p[2]) : -1;
  return Value(replace_text(to_str(v), to_str(*p[0]), to_str(*p[1]), count));
}

// The separator defaults to the empty string. Text separators are used by pointer without a copy;
// other kinds are rendered once into `sep_owned`.
Value f_join(const Value& v, const CallArgs& a) {
  static const Value empty("");
  Params p("do_join", a, {"d", "attribute"});
  const Value& d = p.get(0, empty);
  std::string sep_owned;
  const std::string* sep = &sep_owned;
  if (d.kind() == K::String)
    sep = &sv(d);
  else
    sep_owned = to_str(d);
  std::vector<Value> parts;
  bool by_attr = p.has(1);
  if (by_attr) parts = attribute_parts(*p[1]);
  std::string out;
  bool first = true;
  for_items(v, [&](const Value& x) {
    if (!first) out += *sep;
    first = false;
    if (by_attr)
      append_str(out, attr_get(x, parts, nullptr, false));
    else
      append_str(out, x);
  });
  return Value(std::move(out));
}

Value f_length(const Value& v, const CallArgs& a) {
  Params p("len", a, {});
  return Value(py_len(v));
}

// A list is read in place. Other iterables are expanded in full first. An empty input gives an
// undefined value carrying the message.
Value f_first(const Value& v, const CallArgs& a) {
  Params p("do_first", a, {});
  if (v.kind() == K::List) {
    if (!items(v).empty()) return items(v).front();
  } else {
    std::vector<Value> xs = iterate(v);
    if (!xs.empty()) return xs.front();
  }
  return Access::make_undefined("No first item, sequence was empty.");
}

// Only kinds the reference can reverse are accepted. An undefined value iterates as empty and so
// yields the "No last item" undefined.
Value f_last(const Value& v, const CallArgs& a) {
  Params p("do_last", a, {});
  if (v.kind() != K::List && v.kind() != K::String && v.kind() != K::Map && v.kind() != K::Undefined)
    fail("'" + type_name(v) + "' object is not reversible");
  std::vector<Value> xs = iterate(v);
  if (!xs.empty()) return xs.back();
  return Access::make_undefined("No last item, sequence was empty.");
}

// Integers, including big ones, come back unchanged, and booleans become 0 or 1. A string is tried
// as an integer in the given base, then as a float that is truncated: "3.7" gives 3, while "nan"
// and unparsable text give the default. "inf" fails in `float_to_int`.
Value f_int(const Value& v, const CallArgs& a) {
  static const Value zero(std::int64_t{0});
  Params p("do_int", a, {"default", "base"});
  const Value& dflt = p.get(0, zero);
  std::int64_t base = p[1] ? int_arg(*p[1]) : 10;
  switch (v.kind()) {
    case K::Undefined: fail_undefined(v);
    case K::Int: return v;
    case K::Bool: return Value(v.as_int());
    case K::Float: return float_to_int(Access::f(v));
    case K::String: {
      Value r;
      // A base outside 2 to 36 skips the integer parse altogether and goes straight to the float
      // attempt.
      if ((base >= 2 && base <= 36) && parse_int_text(sv(v), static_cast<int>(base), r)) return r;
      double d;
      if (parse_float_text(sv(v), d)) {
        if (std::isnan(d)) return dflt;
        return float_to_int(d);
      }
      return dflt;
    }
    default: return dflt;
  }
}

// Numbers and booleans are converted directly. Unparsable text and other kinds give the default,
// 0.0 unless one is passed.
Value f_float(const Value& v, const CallArgs& a) {
  static const Value zero(0.0);
  Params p("do_float", a, {"default"});
  switch (v.kind()) {
    case K::Undefined: fail_undefined(v);
    case K::Int:
    case K::Bool:
    case K::Float: return Value(v.as_float());
    case K::String: {
      double d;
      if (parse_float_text(sv(v), d)) return Value(d);
      return p.get(0, zero);
    }
    default: return p.get(0, zero);
  }
}

Value f_string(const Value& v, const CallArgs& a) {
  Params p("soft_str", a, {});
  return soft_str(v);
}

// A value already marked safe is returned unchanged. Otherwise it is HTML-escaped and marked safe,
// so escaping twice never doubles the entities.
Value f_escape(const Value& v, const CallArgs& a) {
  Params p("escape", a, {});
  if (is_safe(v)) return v;
  return Access::make_safe(html_escape(to_str(v)));
}

// Escapes even text already marked safe, so "&amp;" becomes "&amp;amp;".
Value f_forceescape(const Value& v, const CallArgs& a) {
  Params p("do_forceescape", a, {});
  return Access::make_safe(html_escape(to_str(v)));
}

Value f_safe(const Value& v, const CallArgs& a) {
  Params p("do_mark_safe", a, {});
  if (is_safe(v)) return v;
  return Access::make_safe(to_str(v));
}

// An indent given as text is used as is. An integer means that many spaces, capped at 1000 by the
// size check, and a negative integer means no spaces but still one element per line.
Value f_tojson(const Value& v, const CallArgs& a) {
  Params p("do_tojson", a, {"indent"});
  std::string ind;
  const std::string* indent = nullptr;
  if (p.has(0)) {
    const Value& i = *p[0];
    if (i.kind() == K::String)
      ind = sv(i);
    else
    {
      std::int64_t n = int_arg(i);
      check_size(static_cast<double>(n), 1000);
      ind = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, n)), ' ');
    }
    indent = &ind;
  }
  std::string out;
  json_dump(out, v, indent, 0);
  std::string safe;
  safe.reserve(out.size());
  // '<', '>', '&' and the single quote only occur inside JSON strings, so escaping them keeps
  // valid JSON while letting the output sit inside HTML and script blocks. This is why the result
  // is marked safe.
  for (char c : out) {
    switch (c) {
      case '<': safe += "\\u003c"; break;
      case '>': safe += "\\u003e"; break;
      case '&': safe += "\\u0026"; break;
      case '\'': safe += "\\u0027"; break;
      default: safe += c;
    }
  }
  return Access::make_safe(std::move(safe));
}

// The width may be text used as the indentation itself, or an integer or boolean giving a count of
// spaces.
Value f_indent(const Value& v, const CallArgs& a) {
  static const Value four(std::int64_t{4});
  Params p("do_indent", a, {"width", "first", "blank"});
  const Value& w = p.get(0, four);
  std::string indention;
  if (w.kind() == K::String) {
    indention = sv(w);
  } else if (w.kind() == K::Int || w.kind() == K::Bool) {
    std::int64_t n = small_int(w, "cannot fit 'int' into an index-sized integer");
    check_size(static_cast<double>(n), kMaxText);
    if (n > 0) indention.assign(static_cast<std::size_t>(n), ' ');
  } else {
    fail("can't multiply sequence by non-int of type '" + type_name(w) + "'");
  }
  // The error messages for other kinds follow the ones the reference raises when it treats the
  // value as a string.
  if (v.kind() == K::Undefined) fail_undefined(v);
  if (is_tuple(v)) fail("can only concatenate tuple (not \"str\") to tuple");
  if (v.kind() == K::List) fail("'" + type_name(v) + "' object has no attribute 'splitlines'");
  if (v.kind() != K::String) fail("unsupported operand type(s) for +=: '" + type_name(v) + "' and 'str'");
  // The extra "\n" makes a trailing newline in the input produce a final empty line: "a\n" splits
  // into ["a", ""], while "a\nb" gives ["a", "b"].
  std::vector<std::string> lines = py_splitlines(sv(v) + "\n", false);
  std::string rv;
  // With `blank`, every line after the first is indented, even empty ones.
  if (p.flag(2)) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) rv += "\n" + indention;
      rv += lines[i];
    }
  } else {
    // By default, empty lines stay unindented: "a\n\nb" with width 2 gives "a\n\n  b".
    rv = lines.empty() ? std::string() : lines[0];
    if (lines.size() > 1) {
      rv += "\n";
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) rv += "\n";
        if (!lines[i].empty()) rv += indention;
        rv += lines[i];
      }
    }
  }
  // `first` also indents the first line. The safe mark of the input carries over to the result.
  if (p.flag(1)) rv = indention + rv;
  if (is_safe(v)) return Access::make_safe(std::move(rv));
  return Value(std::move(rv));
}

Value f_list(const Value& v, const CallArgs& a) {
  Params p("do_list", a, {});
  return Value::list(iterate(v));
}

// Sorting is case-insensitive unless `case_sensitive` is set. An attribute string may name several
// comma-separated paths, as in "age,name". The key is then the list of those values, compared
// element by element.
Value f_sort(const Value& v, const CallArgs& a) {
  Params p("do_sort", a, {"reverse", "case_sensitive", "attribute"});
  bool reverse = p.flag(0), cs = p.flag(1);
  std::vector<std::vector<Value>> attrs;
  if (p.has(2) && p[2]->kind() == K::String) {
    for (const std::string& part : split(sv(*p[2]), ',')) attrs.push_back(attribute_parts(Value(part)));
  } else {
    // Without an attribute there is one empty path, so each key is a one-item list holding the
    // item itself.
    attrs.push_back(p.has(2) ? attribute_parts(*p[2]) : std::vector<Value>{});
  }
  std::vector<std::pair<Value, Value>> keyed;
  for (Value& x : iterate(v)) {
    std::vector<Value> key;
    for (const auto& parts : attrs) key.push_back(attr_get(x, parts, nullptr, !cs));
    keyed.emplace_back(Value::list(std::move(key)), std::move(x));
  }
  stable_sort_by(keyed, reverse);
  std::vector<Value> out;
  for (auto& kv : keyed) out.push_back(std::move(kv.second));
  return Value::list(std::move(out));
}

// Keeps the first item for each distinct key. With the default case-insensitive mode, "A" and "a"
// share a key and only "A" is kept.
Value f_unique(const Value& v, const CallArgs& a) {
  Params p("do_unique", a, {"case_sensitive", "attribute"});
  bool cs = p.flag(0);
  std::vector<Value> parts = p.has(1) ? attribute_parts(*p[1]) : std::vector<Value>{};
  std::unordered_map<std::string, bool> seen;
  std::vector<Value> out;
  for (Value& x : iterate(v)) {
    Value key = attr_get(x, parts, nullptr, !cs);
    if (seen.emplace(hash_key(key), true).second) out.push_back(std::move(x));
  }
  return Value::list(std::move(out));
}

// The name is rendered to text first, so any value naming a filter is accepted; an unknown name
// fails.
Value call_filter_by_name(const Value& name, const Value& item, const CallArgs& args) {
  std::string n = to_str(name);
  FilterFn fn = find_filter(n);
  if (!fn) fail("No filter named " + quoted_literal(n) + ".");
  return fn(item, args);
}

bool call_test_by_name(const Value& name, const Value& item, const CallArgs& args) {
  std::string n = to_str(name);
  TestFn fn = find_test(n);
  if (!fn) fail("No test named " + quoted_literal(n) + ".");
  return fn(item, args);
}

// A falsy input, including undefined or empty, gives an empty list without looking at the
// arguments.
Value f_map(const Value& v, const CallArgs& a) {
  std::vector<Value> out;
  if (!v.truthy()) return Value::list();
  const Value* attribute = a.kwarg("attribute");
  // The attribute form applies only when there are no positional arguments. Its only other allowed
  // keyword is `default`, which fills in wherever a step of the path is undefined.
  if (a.args.empty() && attribute) {
    const Value* dflt = nullptr;
    for (const auto& [k, val] : a.kwargs) {
      if (k == "attribute") continue;
      if (k == "default") {
        dflt = &val;
        continue;
      }
      fail("Unexpected keyword argument " + quoted_literal(k));
    }
    std::vector<Value> parts = attribute_parts(*attribute);
    for (Value& x : iterate(v)) out.push_back(attr_get(std::move(x), parts, dflt, false));
    return Value::list(std::move(out));
  }
  // In the filter form, the first positional argument names the filter. The remaining arguments
  // and all keywords are passed to it for every item.
  if (a.args.empty()) fail("map requires a filter argument");
  CallArgs rest;
  rest.args.assign(a.args.begin() + 1, a.args.end());
  rest.kwargs = a.kwargs;
  for (Value& x : iterate(v)) out.push_back(call_filter_by_name(a.args[0], x, rest));
  return Value::list(std::move(out));
}

// In the attribute variants, the first argument is the attribute path and the test name follows.
// For selectattr("age", "gt", 18), the test is "gt" with argument 18. Without a test, the value's
// truthiness decides.
Value select_or_reject(const Value& v, const CallArgs& a, bool select, bool lookup_attr) {
  std::vector<Value> out;
  if (!v.truthy()) return Value::list();
  std::size_t off = 0;
  std::vector<Value> parts;
  if (lookup_attr) {
    if (a.args.empty()) fail("Missing parameter for attribute name");
    parts = attribute_parts(a.args[0]);
    off = 1;
  }
  bool has_test = a.args.size() > off;
  CallArgs rest;
  if (has_test) {
    rest.args.assign(a.args.begin() + static_cast<std::ptrdiff_t>(off + 1), a.args.end());
    rest.kwargs = a.kwargs;
  }
  for (Value& x : iterate(v)) {
    Value probe = lookup_attr ? attr_get(x, parts, nullptr, false) : x;
    bool r = has_test ? call_test_by_name(a.args[off], probe, rest) : probe.truthy();
    // Select keeps items whose result is true and reject keeps those whose result is false, so the
    // two share one loop.
    if (r == select) out.push_back(std::move(x));
  }
  return Value::list(std::move(out));
}

Value f_select(const Value& v, const CallArgs& a) { return select_or_reject(v, a, true, false); }
Value f_reject(const Value& v, const CallArgs& a) { return select_or_reject(v, a, false, false); }
Value f_selectattr(const Value& v, const CallArgs& a) { return select_or_reject(v, a, true, true); }
Value f_rejectattr(const Value& v, const CallArgs& a) { return select_or_reject(v, a, false, true); }

// An undefined value gives an empty list. The pairs are tuples in the map's insertion order.
Value f_items(const Value& v, const CallArgs& a) {
  Params p("do_items", a, {});
  if (v.kind() == K::Undefined) return Value::list();
  if (v.kind() != K::Map) fail("Can only get item pairs from a mapping.");
  std::vector<Value> out;
  for (const auto& [k, val] : Access::map(v).entries) out.push_back(tuple({k, val}));
  return Value::list(std::move(out));
}

// Sorts a map's (key, value) pairs by key or by value. Text sort keys are lowered unless
// `case_sensitive` is set, and `reverse` keeps the order of equal keys. The `by` argument is
// checked before the input's kind.
Value f_dictsort(const Value& v, const CallArgs& a) {
  static const Value key("key");
  Params p("do_dictsort", a, {"case_sensitive", "by", "reverse"});
  bool cs = p.flag(0);
  std::string by = to_str(p.get(1, key));
  int pos;
  if (by == "key")
    pos = 0;
  else if (by == "value")
    pos = 1;
  else
    fail("You can only sort by either \"key\" or \"value\"");
  if (v.kind() == K::Undefined) fail_undefined(v);
  if (v.kind() != K::Map) fail("'" + type_name(v) + "' object has no attribute 'items'");
  std::vector<std::pair<Value, Value>> keyed;
  for (const auto& [k, val] : Access::map(v).entries) {
    Value sortkey = pos == 0 ? k : val;
    if (!cs) sortkey = lower_if_text(sortkey);
    keyed.emplace_back(sortkey, tuple({k, val}));
  }
  stable_sort_by(keyed, p.flag(2));
  std::vector<Value> out;
  for (auto& kv : keyed) out.push_back(std::move(kv.second));
  return Value::list(std::move(out));
}

// Integers and booleans go through the engine's unary operators rather than direct arithmetic, so
// big integers take the same path.
Value f_abs(const Value& v, const CallArgs& a) {
  Params p("abs", a, {});
  if (v.kind() == K::Int || v.kind() == K::Bool) return int_sign(v) < 0 ? py_neg(v) : py_pos(v);
  if (v.kind() == K::Float) return Value(std::fabs(Access::f(v)));
  fail("bad operand type for abs(): '" + type_name(v) + "'");
}

// Only methods of text, lists and maps, or attributes of native objects, are found. A map key is
// never returned this way, so attr("x") on a map yields a method or an undefined value. Any other
// case gives an undefined value carrying the reference's message.
Value f_attr(const Value& v, const CallArgs& a) {
  Params p("do_attr", a, {"name"}, 1);
  std::string name = to_str(*p[0]);
  if (v.kind() == K::Undefined) fail_undefined(v);
  if ((v.kind() == K::String || v.kind() == K::List || v.kind() == K::Map) && has_method(v, name)) return getattr(v, name);
  if (v.kind() == K::Object) return getattr(v, name);
  std::string msg = "'" + object_type_repr(v) + "' has no attribute " + quoted_literal(name);
  return Access::make_undefined(std::move(msg));
}

// Groups consecutive items into lists of `linecount`. With `fill_with`, the last short group is
// padded to full size: [1, 2, 3, 4, 5] in batches of 2 with fill 0 gives [[1, 2], [3, 4], [5, 0]].
// The count is size-checked only when padding.
Value f_batch(const Value& v, const CallArgs& a) {
  Params p("do_batch", a, {"linecount", "fill_with"}, 1);
  std::int64_t n = int_arg(*p[0]);
  if (p.has(1)) check_size(static_cast<double>(n), kMaxItems);
  std::vector<Value> out, tmp;
  for (Value& x : iterate(v)) {
    if (static_cast<std::int64_t>(tmp.size()) == n) {
      out.push_back(Value::list(std::move(tmp)));
      tmp.clear();
    }
    tmp.push_back(std::move(x));
  }
  if (!tmp.empty()) {
    if (p.has(1))
      while (static_cast<std::int64_t>(tmp.size()) < n) tmp.push_back(*p[1]);
    out.push_back(Value::list(std::move(tmp)));
  }
  return Value::list(std::move(out));
}

Value f_slice(const Value& v, const CallArgs& a) {
  Params p("do_slice", a, {"slices", "fill_with"}, 1);
  std::int64_t slices = int_arg(*p[0]);
  check_size(static_cast<double>(slices), kMaxItems);
  if (slices <= 0) fail("integer division or modulo by zero");
  std::vector<Value> seq = iterate(v);
  std::int64_t length = static_cast<std::int64_t>(seq.size());
  // The first `extra` slices get one more item than the others. Seven items in 3 slices: per = 2,
  // extra = 1, so slice 0 covers [0, 3), slice 1 covers [3, 5) and slice 2 covers [5, 7).
  std::int64_t per = length / slices, extra = length % slices, offset = 0;
  std::vector<Value> out;
  for (std::int64_t n = 0; n < slices; ++n) {
    std::int64_t start = offset + n * per;
    if (n < extra) ++offset;
    std::int64_t end = offset + (n + 1) * per;
    std::vector<Value> tmp(seq.begin() + start, seq.begin() + end);
    // `fill_with` is appended only to the shorter slices (n >= extra), which brings every slice to
    // the same length.
    if (p.has(1) && n >= extra) tmp.push_back(*p[1]);
    out.push_back(Value::list(std::move(tmp)));
  }
  return Value::list(std::move(out));
}

Value f_center(const Value& v, const CallArgs& a) {
  static const Value eighty(std::int64_t{80});
  Params p("do_center", a, {"width"});
  return same_safety(v, pad_center(to_str(v), int_arg(p.get(0, eighty)), U' '));
}

// ---- wordwrap: each line wrapped on its own, as the reference's text
// wrapper does with whitespace kept and hyphenated words breakable ----

bool wrap_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// Letters and the underscore count as word characters for deciding where a hyphen may break;
// digits do not.
bool wrap_letter(char32_t c) { return c == '_' || cp_isalpha(c); }

// The line boundaries of str.splitlines().
std::vector<std::u32string> split_lines_u32(const std::u32string& s) {
  // A "\r\n" pair is one break. Empty lines between breaks are kept, but a final break adds no
  // trailing empty line: "a\n\nb" gives ["a", "", "b"] and "a\r\nb\n" gives ["a", "b"].
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    bool brk = c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e ||
               c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    lines.push_back(s.substr(start, i - start));
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// Whitespace runs and words; with `hyphens`, a word also breaks after a
// hyphen between letters ("long-word" gives "long-" and "word").
std::vector<std::u32string> wrap_chunks(const std::u32string& s, bool hyphens) {
  std::vector<std::u32string> chunks;
  std::size_t i = 0;
  // Reads the character `d` places from `k`, or 0 past either end, so the neighbour checks need no
  // bounds tests of their own.
  auto at = [&](std::size_t k, std::ptrdiff_t d) -> char32_t {
    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(k) + d;
    return j >= 0 && static_cast<std::size_t>(j) < s.size() ? s[static_cast<std::size_t>(j)] : 0;
  };
  while (i < s.size()) {
    std::size_t st = i;
    if (wrap_space(s[i])) {
      while (i < s.size() && wrap_space(s[i])) ++i;
      chunks.push_back(s.substr(st, i - st));
      continue;
    }
    while (i < s.size() && !wrap_space(s[i])) {
      char32_t c = s[i++];
      // A hyphen is a candidate break only if at least one character of the current chunk precedes
      // it.
      if (!hyphens || c != '-' || i - st < 2) continue;
      std::size_t h = i - 1;
      // Needs two letters before the hyphen (or letter, hyphen, letter) and two letters after it
      // (or letter, hyphen, letter). "long-word" splits into "long-" and "word"; "x-ray" does not
      // split; "e-mail-box" splits only after "mail-".
      bool before = (wrap_letter(at(h, -2)) && wrap_letter(at(h, -1))) ||
                    (wrap_letter(at(h, -3)) && at(h, -2) == '-' && wrap_letter(at(h, -1)));
      bool after = wrap_letter(at(h, 1)) && (wrap_letter(at(h, 2)) || (at(h, 2) == '-' && wrap_letter(at(h, 3))));
      if (before && after) {
        chunks.push_back(s.substr(st, i - st));
        st = i;
      }
    }
    if (i > st) chunks.push_back(s.substr(st, i - st));
  }
  return chunks;
}

bool blank(const std::u32string& c) {
  for (char32_t x : c)
    if (!py_isspace(x)) return false;
  return true;
}

// Greedily fills each line with chunks up to `width` code points.
std::vector<std::u32string> wrap_line(const std::u32string& text, std::size_t width, bool break_long, bool hyphens) {
  std::vector<std::u32string> chunks = wrap_chunks(text, hyphens);
  // The chunk list is reversed so the next chunk is always at the back and can be popped cheaply.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::u32string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    std::size_t len = 0;
    // White space is dropped at the start of every line but the first, so the first line keeps its
    // leading indentation.
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && len + chunks.back().size() <= width) {
      len += chunks.back().size();
      cur.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    // Reached when the next chunk alone is wider than the whole line.
    if (!chunks.empty() && chunks.back().size() > width) {
      std::size_t space = width - len;  // may be 0: an empty piece, as the reference adds
      if (break_long) {
        std::u32string& chunk = chunks.back();
        std::size_t end = space;
        // With hyphens, the long chunk is cut just after the last hyphen that fits, provided
        // something other than hyphens comes before it. "abc-defghij" at width 6 on an empty line
        // cuts after index 3, giving "abc-", and "defghij" carries on.
        if (hyphens && space > 0 && chunk.size() > space) {
          std::size_t hy = chunk.rfind(U'-', space - 1);
          if (hy != std::u32string::npos && hy > 0 && hy < space &&
              chunk.find_first_not_of(U'-') < hy)
            end = hy + 1;
        }
        cur.push_back(chunk.substr(0, end));
        chunk.erase(0, end);
      } else if (cur.empty()) {
        cur.push_back(std::move(chunks.back()));
        chunks.pop_back();
      }
    }
    // Trailing white space is dropped from each line, and an empty line is not emitted. An empty
    // input line therefore yields no pieces.
    if (!cur.empty() && blank(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string line;
      for (const auto& c : cur) line += c;
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Each input line is wrapped on its own. Both the wrapped pieces and the original line breaks are
// joined with `wrapstring`, and width counts code points.
Value f_wordwrap(const Value& v, const CallArgs& a) {
  static const Value seventy_nine(std::int64_t{79});
  Params p("do_wordwrap", a, {"width", "break_long_words", "wrapstring", "break_on_hyphens"});
  std::int64_t width = int_arg(p.get(0, seventy_nine));
  if (width <= 0) fail("invalid width " + std::to_string(width) + " (must be > 0)");
  bool break_long = p.flag(1, true), hyphens = p.flag(3, true);
  std::string wrap = p.has(2) ? to_str(*p[2]) : "\n";
  std::string out;
  bool first_line = true;
  for (const auto& line : split_lines_u32(to_u32(to_str(v)))) {
    if (!first_line) out += wrap;
    first_line = false;
    bool first = true;
    for (const auto& piece : wrap_line(line, static_cast<std::size_t>(width), break_long, hyphens)) {
      if (!first) out += wrap;
      first = false;
      out += to_utf8(piece);
      check_size(static_cast<double>(out.size()), kMaxText);
    }
  }
  return Value(std::move(out));
}

// Text input is parsed the way float() parses text; other kinds must be numbers.
Value f_filesizeformat(const Value& v, const CallArgs& a) {
  Params p("do_filesizeformat", a, {"binary"});
  double bytes;
  if (v.kind() == K::String) {
    if (!parse_float_text(sv(v), bytes)) fail("could not convert string to float: " + quoted_literal(sv(v)));
  } else if (is_num(v)) {
    bytes = v.as_float();
  } else {
    if (v.kind() == K::Undefined) fail_undefined(v);
    fail("float() argument must be a string or a real number, not '" + type_name(v) + "'");
  }
  bool binary = p.flag(0);
  double base = binary ? 1024 : 1000;
  static const char* dec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  // Exactly 1 gives "1 Byte". Anything below one unit is truncated to an integer count, so 999.9
  // gives "999 Bytes".
  if (bytes == 1) return Value("1 Byte");
  if (bytes < base) return Value(std::to_string(static_cast<std::int64_t>(bytes)) + " Bytes");
  double unit = base;
  const char* prefix = "";
  // The loop stops at the first power base^(i+2) that exceeds the size and prints in the unit one
  // power below. 1500 in decimal stops at 1e6 and prints 1500 / 1000 = "1.5 kB"; 1536 in binary
  // prints "1.5 KiB". Sizes past every unit are printed in YB or YiB.
  for (int i = 0; i < 8; ++i) {
    unit = std::pow(base, i + 2);
    prefix = binary ? bin[i] : dec[i];
    if (bytes < unit) break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, prefix);
  return Value(buf);
}

// Positional arguments are passed as a tuple and keywords as a map, for %s and %(name)s
// placeholders respectively; mixing the two fails.
Value f_format(const Value& v, const CallArgs& a) {
  if (!a.args.empty() && !a.kwargs.empty())
    fail("can't handle positional and keyword arguments at the same time");
  Value args;
  if (!a.kwargs.empty()) {
    args = Value::map();
    for (const auto& [k, val] : a.kwargs) args.set(k, val);
  } else {
    args = tuple(a.args);
  }
  return Value(printf_format(to_str(v), args));
}

// Items are sorted stably by key, then runs of equal keys become groups. Each group is a two-item
// list flagged `kGroupTuple`, which `group_tuple_attr` exposes as `.grouper` and `.list`.
Value f_groupby(const Value& v, const CallArgs& a) {
  Params p("do_groupby", a, {"attribute", "default", "case_sensitive"}, 1);
  std::vector<Value> parts = attribute_parts(*p[0]);
  const Value* dflt = p[1];
  bool cs = p.flag(2);
  std::vector<std::pair<Value, Value>> keyed;
  for (Value& x : iterate(v)) keyed.emplace_back(attr_get(x, parts, dflt, !cs), std::move(x));
  stable_sort_by(keyed, false);
  std::vector<Value> out;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i;
    std::vector<Value> group;
    while (j < keyed.size() && py_eq(keyed[j].first, keyed[i].first)) group.push_back(keyed[j++].second);
    // When grouping ignores case, the key shown is re-read from the group's first item without
    // lowering, so it keeps that item's original case.
    Value grouper = cs ? keyed[i].first : attr_get(group.front(), parts, dflt, false);
    out.push_back(Access::make_list({grouper, Value::list(std::move(group))}, kGroupTuple));
    i = j;
  }
  return Value::list(std::move(out));
}

// An empty input gives an undefined value. The comparison is strict, so among equal keys the
// earliest item wins.
Value min_max(const Value& v, const CallArgs& a, bool is_max, const char* fn) {
  Params p(fn, a, {"case_sensitive", "attribute"});
  std::vector<Value> xs = iterate(v);
  if (xs.empty()) return Access::make_undefined("No aggregated item, sequence was empty.");
  std::vector<Value> parts = p.has(1) ? attribute_parts(*p[1]) : std::vector<Value>{};
  bool cs = p.flag(0);
  std::size_t best = 0;
  Value best_key = attr_get(xs[0], parts, nullptr, !cs);
  for (std::size_t i = 1; i < xs.size(); ++i) {
    Value k = attr_get(xs[i], parts, nullptr, !cs);
    bool better = is_max ? py_compare(k, best_key, ">") == 1 : py_compare(k, best_key, "<") == -1;
    if (better) {
      best = i;
      best_key = k;
    }
  }
  return xs[best];
}

Value f_max(const Value& v, const CallArgs& a) { return min_max(v, a, true, "do_max"); }
Value f_min(const Value& v, const CallArgs& a) { return min_max(v, a, false, "do_min"); }

// The start defaults to 0 and must not be text. Each addition goes through `py_add`, so the result
// type follows the engine's addition rules.
Value f_sum(const Value& v, const CallArgs& a) {
  static const Value zero(std::int64_t{0});
  Params p("do_sum", a, {"attribute", "start"});
  Value total = p.get(1, zero);
  if (total.kind() == K::String) fail("sum() can't sum strings [use ''.join(seq) instead]");
  std::vector<Value> parts = p.has(0) ? attribute_parts(*p[0]) : std::vector<Value>{};
  for (Value& x : iterate(v)) total = py_add(total, p.has(0) ? attr_get(x, parts, nullptr, false) : x);
  return total;
}

// Text is reversed by code point, not by byte. Only lists, maps and undefined values are accepted
// otherwise.
Value f_reverse(const Value& v, const CallArgs& a) {
  Params p("do_reverse", a, {});
  if (v.kind() == K::String) {
    std::u32string u = to_u32(sv(v));
    std::reverse(u.begin(), u.end());
    return Value(to_utf8(u));
  }
  if (v.kind() != K::List && v.kind() != K::Map && v.kind() != K::Undefined) fail("argument must be iterable");
  std::vector<Value> xs = iterate(v);
  std::reverse(xs.begin(), xs.end());
  return Value::list(std::move(xs));
}

// An integer rounded to `prec` decimal places, exactly, ties to even (a
// negative `prec` rounds to tens, hundreds, ...).
Value round_int(const Value& v, std::int64_t prec) {
  if (prec >= 0) return py_pos(v);
  BigInt x = to_big(v);
  // 10^k beyond twice the digits of x: everything rounds to zero.
  if (-static_cast<double>(prec) > static_cast<double>(x.bits()) * 0.30103 + 2) return Value(std::int64_t{0});
  BigInt unit = BigInt::pow(BigInt(10), static_cast<unsigned long>(-prec));
  // Floor division and its non-negative remainder implement ties-to-even. 25 at -1 has q = 2 and a
  // remainder of exactly half, and 2 is even, so the result is 20. 35 gives 40. -25 has q = -3,
  // which is odd, so it moves to -2 and gives -20.
  BigInt q = BigInt::floordiv(x, unit);
  BigInt twice = BigInt::mod(x, unit) * BigInt(2);
  int c = twice.compare(unit);
  if (c > 0 || (c == 0 && BigInt::mod(q, BigInt(2)).sign() != 0)) q = q + BigInt(1);
  return int_value(q * unit);
}

// The method is checked before the value's type. "common" rounds half to even; "ceil" and "floor"
// always return floats.
Value f_round(const Value& v, const CallArgs& a) {
  static const Value zero(std::int64_t{0});
  static const Value common("common");
  Params p("do_round", a, {"precision", "method"});
  std::int64_t prec = int_arg(p.get(0, zero));
  std::string method = to_str(p.get(1, common));
  if (method != "common" && method != "ceil" && method != "floor") fail("method must be common, ceil or floor");
  if (!is_num(v)) fail("type " + type_name(v) + " doesn't define __round__ method");
  if (method == "common") {
    if (v.kind() != K::Float) return round_int(v, prec);
    double x = Access::f(v);
    if (!std::isfinite(x)) return Value(x);
    // Formatting with "%.*f" rounds the exact binary value, so 2.675, stored slightly below that
    // value, rounds to 2.67. strtod turns the text back into the nearest double.
    if (prec >= 0 && prec < 300) {
      return Value(std::strtod(cformat("%.*f", static_cast<int>(prec), x).c_str(), nullptr));
    }
    // A negative or very large precision divides by 10^-prec, rounds with the current rounding
    // mode (ties to even by default), then scales back.
    double scale = std::pow(10.0, static_cast<double>(-prec));
    return Value(std::nearbyint(x / scale) * scale);
  }
  // 2.1 with ceil at precision 0 gives 3.0; integers also come back as floats.
  double scale = std::pow(10.0, static_cast<double>(prec));
  double x = v.as_float() * scale;
  x = method == "ceil" ? std::ceil(x) : std::floor(x);
  return Value(x / scale);
}

Value f_striptags(const Value& v, const CallArgs& a) {
  Params p("do_striptags", a, {});
  std::string s = to_str(v);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Comments are removed through their "-->", and tags through the next '>'. An unterminated
    // comment or tag is kept as text from that point on.
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 4);
      if (e == std::string::npos) {
        out.append(s.substr(i));
        break;
      }
      i = e + 3;
    } else if (s[i] == '<') {
      std::size_t e = s.find('>', i + 1);
      if (e == std::string::npos) {
        out.append(s.substr(i));
        break;
      }
      i = e + 1;
    } else {
      out += s[i++];
    }
  }
  // White space is then collapsed to single spaces, and entities are decoded last, so a decoded
  // '<' is never taken for a tag.
  std::vector<Value> words = split_text(out, nullptr, -1, false);
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += sv(words[i]);
  }
  return Value(html_unescape_basic(joined));
}

Value f_truncate(const Value& v, const CallArgs& a) {
  static const Value n255(std::int64_t{255});
  static const Value dots("...");
  static const Value five(std::int64_t{5});
  Params p("do_truncate", a, {"length", "killwords", "end", "leeway"});
  std::int64_t length = int_arg(p.get(0, n255));
  std::string end = to_str(p.get(2, dots));
  std::int64_t leeway = p.has(3) ? int_arg(*p[3]) : 5;
  std::int64_t end_len = static_cast<std::int64_t>(u8_len(end));
  if (length < end_len) fail("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
  if (leeway < 0) fail("expected leeway >= 0, got " + std::to_string(leeway));
  // Input no longer than length + leeway is returned unchanged: with the defaults 255 and 5, up to
  // 260 items. Non-text input that is too long fails with the reference's errors.
  if (py_len(v) <= length + leeway) return v;
  if (v.kind() != K::String) {
    if (p.flag(1)) fail("can only concatenate " + type_name(v) + " (not \"str\") to " + type_name(v));
    fail("'" + type_name(v) + "' object has no attribute 'rsplit'");
  }
  std::u32string u = to_u32(sv(v));
  // Keeps `length` minus the length of `end` code points. Unless `killwords` is set, the head is
  // cut at its last space. "hello world foo bar baz" at length 12 keeps "hello wor", then cuts to
  // "hello" and gives "hello...".
  std::u32string head = u.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, length - end_len)));
  if (p.flag(1)) return Value(to_utf8(head) + end);
  std::size_t sp = head.rfind(U' ');
  if (sp != std::u32string::npos) head = head.substr(0, sp);
  return Value(to_utf8(head) + end);
}

// Counts runs of word characters, so "don't stop" counts as 3.
Value f_wordcount(const Value& v, const CallArgs& a) {
  Params p("do_wordcount", a, {});
  std::u32string u = to_u32(to_str(v));
  std::int64_t n = 0;
  bool in = false;
  for (char32_t c : u) {
    bool w = is_word_char(c);
    if (w && !in) ++n;
    in = w;
  }
  return Value(n);
}

Value f_urlencode(const Value& v, const CallArgs& a) {
  Params p("do_urlencode", a, {});
  // Any value that is not a map or list is quoted as one string, with '/' left as it is.
  if (v.kind() == K::String || (v.kind() != K::Map && v.kind() != K::List)) return Value(url_quote(to_str(v), false));
  std::vector<std::pair<Value, Value>> pairs;
  if (v.kind() == K::Map) {
    pairs = Access::map(v).entries;
  } else {
    // Each list item must unpack into exactly two values, which become a key and a value. Keys and
    // values are both quoted, and '/' is encoded too.
    for (const Value& x : items(v)) {
      if (x.kind() != K::List && x.kind() != K::Map && x.kind() != K::String && x.kind() != K::Undefined)
        fail("cannot unpack non-iterable " + type_name(x) + " object");
      std::vector<Value> kv = iterate(x);
      if (kv.size() > 2) fail("too many values to unpack (expected 2)");
      if (kv.size() < 2) fail("not enough values to unpack (expected 2, got " + std::to_string(kv.size()) + ")");
      pairs.emplace_back(kv[0], kv[1]);
    }
  }
  std::string out;
  for (const auto& [k, val] : pairs) {
    if (!out.empty()) out += '&';
    out += url_quote(to_str(k), true) + "=" + url_quote(to_str(val), true);
  }
  return Value(std::move(out));
}

// Pairs whose value is None or undefined are skipped. Keys containing space, '/', '>', '=' or
// other white space fail, and values already marked safe are inserted without escaping. With
// `autospace`, on by default, the result starts with a space unless it is empty.
Value f_xmlattr(const Value& v, const CallArgs& a) {
  Params p("do_xmlattr", a, {"autospace"});
  if (v.kind() == K::Undefined) fail_undefined(v);
  if (v.kind() != K::Map) fail("'" + type_name(v) + "' object has no attribute 'items'");
  std::string rv;
  for (const auto& [k, val] : Access::map(v).entries) {
    if (val.kind() == K::None || val.kind() == K::Undefined) continue;
    std::string key = to_str(k);
    for (char c : key)
      if (c == ' ' || c == '/' || c == '>' || c == '=' || c == '\t' || c == '\n' || c == '\r' || c == '\f')
        fail("Invalid character in attribute name: " + quoted_literal(key));
    if (!rv.empty()) rv += ' ';
    rv += html_escape(key) + "=\"" + (is_safe(val) ? sv(val) : html_escape(to_str(val))) + "\"";
  }
  if (p.flag(0, true) && !rv.empty()) rv = " " + rv;
  return Value(std::move(rv));
}

// Like repr, with the keys of maps sorted (long values are not wrapped).
void pretty(std::string& out, const Value& v, std::size_t depth) {
  if (depth > kMaxDepth) fail("maximum recursion depth exceeded while getting the repr of an object");
  if (v.kind() == K::Map) {
    std::vector<std::pair<Value, Value>> es = Access::map(v).entries;
    std::stable_sort(es.begin(), es.end(), [](const auto& x, const auto& y) { return py_lt(x.first, y.first); });
    out += '{';
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (i) out += ", ";
      pretty(out, es[i].first, depth + 1);
      out += ": ";
      pretty(out, es[i].second, depth + 1);
    }
    out += '}';
  } else if (v.kind() == K::List && seq_type(v) <= kTuple) {
    const auto& xs = items(v);
    bool tup = is_tuple(v);
    out += tup ? '(' : '[';
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      pretty(out, xs[i], depth + 1);
    }
    // A one-item tuple gets its trailing comma, as in "(1,)".
    if (tup && xs.size() == 1) out += ',';
    out += tup ? ')' : ']';
  } else {
    append_repr(out, v);
  }
}

Value f_pprint(const Value& v, const CallArgs& a) {
  Params p("do_pprint", a, {});
  std::string out;
  pretty(out, v, 0);
  return Value(std::move(out));
}

// A function-local static, built on first use. "count" shares the function of "length", "d" that
// of "default" and "e" that of "escape".
const std::unordered_map<std::string_view, Filter>& filters() {
  static const std::unordered_map<std::string_view, Filter> table = {
      {"abs", f_abs},
      {"attr", f_attr},
      {"batch", f_batch},
      {"capitalize", f_capitalize},
      {"center", f_center},
      {"count", f_length},
      {"d", f_default},
      {"default", f_default},
      {"dictsort", f_dictsort},
      {"e", f_escape},
      {"escape", f_escape},
      {"filesizeformat", f_filesizeformat},
      {"first", f_first},
      {"float", f_float},
      {"forceescape", f_forceescape},
      {"format", f_format},
      {"groupby", f_groupby},
      {"indent", f_indent},
      {"int", f_int},
      {"items", f_items},
      {"join", f_join},
      {"last", f_last},
      {"length", f_length},
      {"list", f_list},
      {"lower", f_lower},
      {"map", f_map},
      {"max", f_max},
      {"min", f_min},
      {"pprint", f_pprint},
      {"random", f_random},
      {"reject", f_reject},
      {"rejectattr", f_rejectattr},
      {"replace", f_replace},
      {"reverse", f_reverse},
      {"round", f_round},
      {"safe", f_safe},
      {"select", f_select},
      {"selectattr", f_selectattr},
      {"slice", f_slice},
      {"sort", f_sort},
      {"string", f_string},
      {"striptags", f_striptags},
      {"sum", f_sum},
      {"title", f_title},
      {"tojson", f_tojson},
      {"trim", f_trim},
      {"truncate", f_truncate},
      {"unique", f_unique},
      {"upper", f_upper},
      {"urlencode", f_urlencode},
      {"urlize", f_urlize},
      {"wordcount", f_wordcount},
      {"wordwrap", f_wordwrap},
      {"xmlattr", f_xmlattr},
  };
  return table;
}

// ---- tests ----

bool t_defined(const Value& v, const CallArgs&) { return v.kind() != K::Undefined; }
bool t_undefined(const Value& v, const CallArgs&) { return v.kind() == K::Undefined; }
bool t_none(const Value& v, const CallArgs&) { return v.kind() == K::None; }
bool t_boolean(const Value& v, const CallArgs&) { return v.kind() == K::Bool; }
bool t_false(const Value& v, const CallArgs&) { return v.kind() == K::Bool && !Access::b(v); }
bool t_true(const Value& v, const CallArgs&) { return v.kind() == K::Bool && Access::b(v); }
bool t_integer(const Value& v, const CallArgs&) { return v.kind() == K::Int; }
bool t_float(const Value& v, const CallArgs&) { return v.kind() == K::Float; }
bool t_number(const Value& v, const CallArgs&) { return is_num(v); }
bool t_string(const Value& v, const CallArgs&) { return v.kind() == K::String; }
bool t_mapping(const Value& v, const CallArgs&) { return v.kind() == K::Map; }
// Undefined values count as sequences and as iterables, as in the reference, since they iterate as
// empty.
bool t_sequence(const Value& v, const CallArgs&) {
  K k = v.kind();
  return k == K::String || k == K::List || k == K::Map || k == K::Undefined;
}
bool t_iterable(const Value& v, const CallArgs&) {
  K k = v.kind();
  return k == K::String || k == K::List || k == K::Map || k == K::Undefined;
}
// Undefined values count as callable (calling one fails with its message).
bool t_callable(const Value& v, const CallArgs&) { return is_callable(v) || v.kind() == K::Undefined; }
bool t_escaped(const Value& v, const CallArgs&) { return is_safe(v); }
// Goes through the engine's modulo, so 3.0 is odd and 4.0 is even.
bool t_odd(const Value& v, const CallArgs& a) {
  Params p("test_odd", a, {});
  return py_eq(py_mod(v, Value(std::int64_t{2})), Value(std::int64_t{1}));
}
bool t_even(const Value& v, const CallArgs& a) {
  Params p("test_even", a, {});
  return py_eq(py_mod(v, Value(std::int64_t{2})), Value(std::int64_t{0}));
}
bool t_divisibleby(const Value& v, const CallArgs& a) {
  Params p("test_divisibleby", a, {"num"}, 1);
  return py_eq(py_mod(v, *p[0]), Value(std::int64_t{0}));
}
// Shared by the comparison tests: one required argument, named "b", under the name `fn` given in
// errors.
const Value& other(const CallArgs& a, const char* fn) {
  Params p(fn, a, {"b"}, 1);
  return *p[0];
}
bool t_eq(const Value& v, const CallArgs& a) { return py_eq(v, other(a, "eq")); }
bool t_ne(const Value& v, const CallArgs& a) { return !py_eq(v, other(a, "ne")); }
// `py_compare` returns -1, 0 or 1 here, and the operator string it receives names the comparison.
bool t_lt(const Value& v, const CallArgs& a) { return py_compare(v, other(a, "lt"), "<") == -1; }
bool t_le(const Value& v, const CallArgs& a) {
  int r = py_compare(v, other(a, "le"), "<=");
  return r == -1 || r == 0;
}
bool t_gt(const Value& v, const CallArgs& a) { return py_compare(v, other(a, "gt"), ">") == 1; }
bool t_ge(const Value& v, const CallArgs& a) {
  int r = py_compare(v, other(a, "ge"), ">=");
  return r == 1 || r == 0;
}
bool t_in(const Value& v, const CallArgs& a) {
  Params p("test_in", a, {"seq"}, 1);
  return py_in(v, *p[0]);
}
bool t_sameas(const Value& v, const CallArgs& a) {
  Params p("test_sameas", a, {"other"}, 1);
  return py_same(v, *p[0]);
}
// The value is rendered to text first, so 5 becomes "5", which has no cased letter and is neither
// lower nor upper.
bool t_lower(const Value& v, const CallArgs&) { return text_is(to_str(v), 4); }
bool t_upper(const Value& v, const CallArgs&) { return text_is(to_str(v), 5); }
bool t_filter(const Value& v, const CallArgs&) { return v.kind() == K::String && find_filter(sv(v)) != nullptr; }
bool t_test(const Value& v, const CallArgs&) { return v.kind() == K::String && find_test(sv(v)) != nullptr; }

// Operator spellings such as "==" and ">=" are aliases of the named tests.
const std::unordered_map<std::string_view, TestFn>& tests() {
  static const std::unordered_map<std::string_view, TestFn> table = {
      {"odd", t_odd},         {"even", t_even},         {"divisibleby", t_divisibleby},
      {"defined", t_defined}, {"undefined", t_undefined}, {"filter", t_filter},
      {"test", t_test},       {"none", t_none},         {"boolean", t_boolean},
      {"false", t_false},     {"true", t_true},         {"integer", t_integer},
      {"float", t_float},     {"lower", t_lower},       {"upper", t_upper},
      {"string", t_string},   {"mapping", t_mapping},   {"number", t_number},
      {"sequence", t_sequence}, {"iterable", t_iterable}, {"callable", t_callable},
      {"sameas", t_sameas},   {"escaped", t_escaped},   {"in", t_in},
      {"==", t_eq},           {"eq", t_eq},             {"equalto", t_eq},
      {"!=", t_ne},           {"ne", t_ne},             {">", t_gt},
      {"gt", t_gt},           {"greaterthan", t_gt},    {"ge", t_ge},
      {">=", t_ge},           {"<", t_lt},              {"lt", t_lt},
      {"lessthan", t_lt},     {"<=", t_le},             {"le", t_le},
  };
  return table;
}

// ---- objects of the global functions ----

struct Namespace : NativeObj {
  // Backing store for a namespace; every set succeeds, which is what lets a template assign to its
  // attributes.
  Value attrs = Value::map();
  bool getattr(std::string_view name, Value& out) const override {
    if (const Value* v = Access::map(attrs).find(name)) {
      out = *v;
      return true;
    }
    return false;
  }
  bool setattr(std::string_view name, const Value& v) override {
    attrs.set(name, v);
    return true;
  }
  std::string type_name() const override { return "Namespace"; }
  std::string repr() const override { return "<Namespace " + attrs.repr() + ">"; }
};

// `shared_from_this` lets the functions handed out for `next` and `reset` keep the cycler alive
// and change the same `pos`.
struct Cycler : NativeObj, std::enable_shared_from_this<Cycler> {
  std::vector<Value> items;
  std::size_t pos = 0;
  std::string type_name() const override { return "Cycler"; }
  std::string repr() const override { return "<Cycler object>"; }
  bool getattr(std::string_view name, Value& out) const override {
    auto self = std::const_pointer_cast<Cycler>(shared_from_this());
    if (name == "current") {
      // `current` reads the position without advancing it. The factory below refuses an empty item
      // list, so `items[pos]` exists and the modulo in `next` never divides by zero.
      out = items[pos];
    } else if (name == "items") {
      out = tuple(items);
    } else if (name == "next" || name == "__next__") {
      out = Value::function(
          [self](const CallArgs&) {
            Value rv = self->items[self->pos];
            self->pos = (self->pos + 1) % self->items.size();
            return rv;
          },
          "next");
    } else if (name == "reset") {
      out = Value::function(
          [self](const CallArgs&) {
            self->pos = 0;
            return Value(nullptr);
          },
          "reset");
    } else {
      return false;
    }
    return true;
  }
};

// The first call returns the empty string, and every later call returns `sep`: joiner() used in a
// loop puts ", " before all but the first item.
struct Joiner : NativeObj {
  std::string sep;
  bool used = false;
  std::string type_name() const override { return "Joiner"; }
  std::string repr() const override { return "<Joiner object>"; }
  bool getattr(std::string_view name, Value& out) const override {
    if (name == "sep") {
      out = Value(sep);
      return true;
    }
    return false;
  }
  bool callable() const override { return true; }
  Value call(const CallArgs&) override {
    if (!used) {
      used = true;
      return Value("");
    }
    return Value(sep);
  }
};

// Accepts at most one positional argument, either a map or an iterable of two-item pairs. Keywords
// are applied last and override keys from it.
Value dict_from(const CallArgs& a, const char* fn) {
  Value m = Value::map();
  if (a.args.size() > 1) fail(std::string(fn) + " expected at most 1 argument, got " + std::to_string(a.args.size()));
  if (!a.args.empty()) {
    const Value& src = a.args[0];
    if (src.kind() == K::Map) {
      for (const auto& [k, v] : Access::map(src).entries) Access::map(m).set(k, v);
    } else {
      std::size_t idx = 0;
      for (const Value& pair : iterate(src)) {
        // `idx` numbers the pairs in the error message, as in the reference.
        std::vector<Value> kv = iterate(pair);
        if (kv.size() != 2)
          fail("dictionary update sequence element #" + std::to_string(idx) + " has length " +
               std::to_string(kv.size()) + "; 2 is required");
        Access::map(m).set(kv[0], kv[1]);
        ++idx;
      }
    }
  }
  for (const auto& [k, v] : a.kwargs) m.set(k, v);
  return m;
}

// A range with a bound beyond 64 bits: its items are computed in any size.
Value big_range(const CallArgs& a) {
  for (const Value& x : a.args) {
    if (x.kind() == K::Undefined) fail_undefined(x);
    if (!is_intlike(x)) fail("'" + type_name(x) + "' object cannot be interpreted as an integer");
  }
  BigInt start(0), stop, step(1);
  if (a.args.size() == 1) {
    stop = to_big(a.args[0]);
  } else {
    start = to_big(a.args[0]);
    stop = to_big(a.args[1]);
    if (a.args.size() == 3) step = to_big(a.args[2]);
  }
  if (step.sign() == 0) fail("range() arg 3 must not be zero");
  // Computes ceil((stop - start) / step) as a floor division. start 0, stop 10, step 3 gives span
  // 12 and count 4 (0, 3, 6, 9). start 10, stop 0, step -3 gives span 12 and count 4 (10, 7, 4,
  // 1). An empty range has a count of zero or less, so the loop never runs.
  BigInt span = step.sign() > 0 ? stop - start + step - BigInt(1) : start - stop - step - BigInt(1);
  BigInt count = BigInt::floordiv(span, step.abs());
  // Too many items are turned into the standard size error by passing infinity to `check_size`.
  if (!count.fits_int64() || count.to_int64() > static_cast<std::int64_t>(kMaxItems))
    check_size(INFINITY, kMaxItems);
  std::vector<Value> out;
  BigInt i = start;
  for (std::int64_t n = 0; n < count.to_int64(); ++n, i = i + step) out.push_back(int_value(i));
  Value r = Access::make_list(std::move(out), kRange);
  auto* obj = static_cast<ListObj*>(const_cast<void*>(Access::ptr(r)));
  // The range's repr is stored as text because these bounds do not fit the int64 fields; the step
  // is shown only when it is not 1.
  obj->big_range = "range(" + start.text() + ", " + stop.text() + (step.compare(BigInt(1)) != 0 ? ", " + step.text() : "") + ")";
  return r;
}

Value g_range(const CallArgs& a) {
  if (!a.kwargs.empty()) fail("range() takes no keyword arguments");
  if (a.args.empty() || a.args.size() > 3)
    fail("range expected " + std::string(a.args.empty() ? "at least 1 argument, got 0" : "at most 3 arguments, got " + std::to_string(a.args.size())));
  // A single big argument sends the whole call to the GMP path.
  for (const Value& x : a.args)
    if (is_big(x)) return big_range(a);
  std::int64_t start = 0, stop, step = 1;
  if (a.args.size() == 1) {
    stop = int_arg(a.args[0]);
  } else {
    start = int_arg(a.args[0]);
    stop = int_arg(a.args[1]);
    if (a.args.size() == 3) step = int_arg(a.args[2]);
  }
  if (step == 0) fail("range() arg 3 must not be zero");
  // The count is computed in doubles only for the size check and the reservation; the items come
  // from the loops below.
  double count = std::ceil((static_cast<double>(stop) - static_cast<double>(start)) / static_cast<double>(step));
  check_size(count, kMaxItems);
  std::vector<Value> out;
  if (count > 0) out.reserve(static_cast<std::size_t>(count));
  // Near the 64-bit limit the next value would wrap: stop there.
  if (step > 0)
    for (std::int64_t i = start; i < stop;) {
      out.emplace_back(i);
      // If adding the step would overflow int64, the range ends there instead of wrapping around.
      if (__builtin_add_overflow(i, step, &i)) break;
    }
  else
    for (std::int64_t i = start; i > stop;) {
      out.emplace_back(i);
      if (__builtin_add_overflow(i, step, &i)) break;
    }
  Value r = Access::make_list(std::move(out), kRange);
  auto* obj = static_cast<ListObj*>(const_cast<void*>(Access::ptr(r)));
  // The bounds are kept on the list object so it can show itself as a range.
  obj->range[0] = start;
  obj->range[1] = stop;
  obj->range[2] = step;
  return r;
}

// ---- methods ----

enum class MethodKind { Text, List, Tuple, Map, None };

// Plain lists get every list method, while tuples and groupby results get only `index` and
// `count`. Other list flavours, such as ranges and dict views, have no methods.
MethodKind method_kind(const Value& obj) {
  switch (obj.kind()) {
    case K::String: return MethodKind::Text;
    case K::Map: return MethodKind::Map;
    case K::List:
      if (Access::flags(obj) == kPlainList) return MethodKind::List;
      if (Access::flags(obj) == kTuple || Access::flags(obj) == kGroupTuple) return MethodKind::Tuple;
      return MethodKind::None;
    default: return MethodKind::None;
  }
}

bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

Value text_method(const Value& obj, std::string_view m, const CallArgs& a) {
  const std::string& s = sv(obj);
  // Takes its argument count from the call. The `return no_args(), Value(...)` lines below run
  // this check first, then return the value after the comma.
  auto no_args = [&] {
    if (!a.args.empty() || !a.kwargs.empty())
      fail(std::string(m) + "() takes no arguments (" + std::to_string(a.args.size() + a.kwargs.size()) + " given)");
  };
  if (m == "upper") return no_args(), Value(py_upper(s));
  if (m == "lower" || m == "casefold") return no_args(), Value(py_lower(s));
  if (m == "title") return no_args(), Value(str_title(s));
  if (m == "capitalize") return no_args(), Value(capitalize_text(s));
  if (m == "swapcase") {
    Params p("swapcase", a, {}, 0, 0);
    std::string out;
    // Characters with a distinct lower-case form are lowered, and all others are raised.
    for (char32_t c : to_u32(s)) append_case(out, c, cp_lower(c) != c ? CaseKind::Lower : CaseKind::Upper);
    return Value(std::move(out));
  }
  if (m == "strip" || m == "lstrip" || m == "rstrip") {
    Params p(std::string(m).c_str(), a, {"chars"}, 0, 0);
    return Value(py_strip(s, p[0], m != "rstrip", m != "lstrip"));
  }
  if (m == "split" || m == "rsplit") {
    Params p(std::string(m).c_str(), a, {"sep", "maxsplit"}, 0, 0);
    std::int64_t maxsplit = p[1] ? int_arg(*p[1]) : -1;
    return Value::list(split_text(s, p[0], maxsplit, m == "rsplit"));
  }
  if (m == "splitlines") {
    Params p("splitlines", a, {"keepends"}, 0, 0);
    std::vector<Value> out;
    for (auto& line : py_splitlines(s, p.flag(0))) out.emplace_back(std::move(line));
    return Value::list(std::move(out));
  }
  if (m == "startswith" || m == "endswith") {
    Params p(std::string(m).c_str(), a, {"prefix", "start", "end"}, 1, 0);
    std::vector<Value> cands;
    if (is_tuple(*p[0]))
      cands = items(*p[0]);
    else if (p[0]->kind() == K::String)
      cands.push_back(*p[0]);
    else
      fail(std::string(m) + " first arg must be str or a tuple of str, not " + type_name(*p[0]));
    std::string_view hay = s;
    for (const Value& c : cands) {
      if (c.kind() != K::String) fail("tuple for " + std::string(m) + " must only contain str, not " + type_name(c));
      const std::string& t = sv(c);
      // The prefix and suffix are compared as UTF-8 bytes; with valid UTF-8 on both sides this is
      // the same as comparing code points.
      bool hit = m == "startswith" ? hay.substr(0, t.size()) == t
                                   : (hay.size() >= t.size() && hay.substr(hay.size() - t.size()) == t);
      if (hit) return Value(true);
    }
    return Value(false);
  }
  if (m == "replace") {
    Params p("replace", a, {"old", "new", "count"}, 2, 0);
    if (p[0]->kind() != K::String || p[1]->kind() != K::String)
      fail("replace() argument must be str, not " + type_name(p[0]->kind() != K::String ? *p[0] : *p[1]));
    std::int64_t count = p[2] ? int_arg(*p[2]) : -1;
    return Value(replace_text(s, sv(*p[0]), sv(*p[1]), count));
  }
  if (m == "join") {
    Params p("join", a, {"iterable"}, 1, 0);
    std::string out;
    std::vector<Value> xs = iterate(*p[0]);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (xs[i].kind() != K::String)
        fail("sequence item " + std::to_string(i) + ": expected str instance, " + type_name(xs[i]) + " found");
      if (i) out += s;
      out += sv(xs[i]);
      check_size(static_cast<double>(out.size()), kMaxText);
    }
    return Value(std::move(out));
  }
  if (m == "format") return Value(str_format(s, a));
  if (m == "find" || m == "rfind" || m == "index" || m == "rindex" || m == "count") {
    Params p(std::string(m).c_str(), a, {"sub"}, 1, 0);
    if (p[0]->kind() != K::String) fail("must be str, not " + type_name(*p[0]));
    const std::string& sub = sv(*p[0]);
    if (m == "count") {
      // An empty substring occurs once per code point plus once at the end, as in the reference.
      if (sub.empty()) return Value(static_cast<std::int64_t>(u8_len(s) + 1));
      std::int64_t n = 0;
      // Occurrences are counted without overlap: "aaaa".count("aa") is 2.
      for (std::size_t pos = s.find(sub); pos != std::string::npos; pos = s.find(sub, pos + sub.size())) ++n;
      return Value(n);
    }
    std::size_t pos = (m == "find" || m == "index") ? s.find(sub) : s.rfind(sub);
    if (pos == std::string::npos) {
      if (m == "index" || m == "rindex") fail("substring not found");
      return Value(std::int64_t{-1});
    }
    // The byte offset of the match is turned into a code point index: "héllo".find("l") finds byte
    // 3, which is index 2.
    return Value(static_cast<std::int64_t>(u8_len(std::string_view(s).substr(0, pos))));
  }
  if (m == "isdigit" || m == "isnumeric" || m == "isdecimal") return Value(text_is(s, 0));
  if (m == "isalpha") return Value(text_is(s, 1));
  if (m == "isalnum") return Value(text_is(s, 2));
  if (m == "isspace") return Value(text_is(s, 3));
  if (m == "islower") return Value(text_is(s, 4));
  if (m == "isupper") return Value(text_is(s, 5));
  if (m == "zfill") {
    Params p("zfill", a, {"width"}, 1, 0);
    std::int64_t w = int_arg(*p[0]);
    check_size(static_cast<double>(w), kMaxText);
    std::int64_t len = static_cast<std::int64_t>(u8_len(s));
    // When no padding is needed, the same value is returned unchanged.
    if (w <= len) return obj;
    std::string body = s;
    std::string sign;
    // The sign stays in front of the zeros: "-42".zfill(5) gives "-0042".
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      sign = body.substr(0, 1);
      body = body.substr(1);
    }
    return Value(sign + std::string(static_cast<std::size_t>(w - len), '0') + body);
  }
  if (m == "ljust" || m == "rjust" || m == "center") {
    Params p(std::string(m).c_str(), a, {"width", "fillchar"}, 1, 0);
    std::int64_t w = int_arg(*p[0]);
    check_size(static_cast<double>(w), kMaxText);
    char32_t f = fill_char(p, 1);
    std::int64_t len = static_cast<std::int64_t>(u8_len(s));
    if (w <= len) return obj;
    if (m == "center") return Value(pad_center(s, w, f));
    std::string fs;
    append_utf8(fs, f);
    std::string pad;
    for (std::int64_t i = 0; i < w - len; ++i) pad += fs;
    return Value(m == "ljust" ? s + pad : pad + s);
  }
  if (m == "partition" || m == "rpartition") {
    Params p(std::string(m).c_str(), a, {"sep"}, 1, 0);
    if (p[0]->kind() != K::String) fail("must be str, not " + type_name(*p[0]));
    const std::string& d = sv(*p[0]);
    if (d.empty()) fail("empty separator");
    std::size_t pos = m == "partition" ? s.find(d) : s.rfind(d);
    // Without a match, partition returns (s, "", "") and rpartition returns ("", "", s).
    if (pos == std::string::npos)
      return m == "partition" ? tuple({obj, Value(""), Value("")}) : tuple({Value(""), Value(""), obj});
    return tuple({Value(s.substr(0, pos)), Value(d), Value(s.substr(pos + d.size()))});
  }
  if (m == "removeprefix" || m == "removesuffix") {
    Params p(std::string(m).c_str(), a, {"affix"}, 1, 0);
    if (p[0]->kind() != K::String) fail(std::string(m) + "() argument must be str, not " + type_name(*p[0]));
    const std::string& x = sv(*p[0]);
    if (m == "removeprefix" && s.compare(0, x.size(), x) == 0) return Value(s.substr(x.size()));
    // An empty suffix removes nothing, which is why it is tested for explicitly.
    if (m == "removesuffix" && !x.empty() && s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0)
      return Value(s.substr(0, s.size() - x.size()));
    return obj;
  }
  fail("'str' object has no attribute " + quoted_literal(m));
}

// `xs` is the list's own storage, so the changing methods affect every value that refers to this
// list.
Value list_method(const Value& obj, std::string_view m, const CallArgs& a, bool is_tuple_obj) {
  std::vector<Value>& xs = items(obj);
  if (m == "index") {
    Params p("index", a, {"value"}, 1, 0);
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (py_eq(xs[i], *p[0])) return Value(static_cast<std::int64_t>(i));
    fail(is_tuple_obj ? "tuple.index(x): x not in tuple" : p[0]->repr() + " is not in list");
  }
  if (m == "count") {
    Params p("count", a, {"value"}, 1, 0);
    std::int64_t n = 0;
    for (const Value& x : xs)
      if (py_eq(x, *p[0])) ++n;
    return Value(n);
  }
  if (m == "append") {
    Params p("append", a, {"object"}, 1, 0);
    // Also bounds a loop that appends to the list it walks.
    check_size(static_cast<double>(xs.size()) + 1, kMaxItems);
    xs.push_back(*p[0]);
    return Value(nullptr);
  }
  if (m == "extend") {
    Params p("extend", a, {"iterable"}, 1, 0);
    std::vector<Value> more = iterate(*p[0]);
    check_size(static_cast<double>(xs.size()) + static_cast<double>(more.size()), kMaxItems);
    xs.insert(xs.end(), more.begin(), more.end());
    return Value(nullptr);
  }
  if (m == "insert") {
    Params p("insert", a, {"index", "object"}, 2, 0);
    std::int64_t i = int_arg(*p[0]);
    std::int64_t n = static_cast<std::int64_t>(xs.size());
    check_size(static_cast<double>(n) + 1, kMaxItems);
    // A negative index counts from the end and is clamped to the ends: insert(-1, x) on [a, b]
    // gives [a, x, b], and insert(-9, x) puts x first.
    if (i < 0) i = std::max<std::int64_t>(0, i + n);
    if (i > n) i = n;
    xs.insert(xs.begin() + i, *p[1]);
    return Value(nullptr);
  }
  if (m == "pop") {
    Params p("pop", a, {"index"}, 0, 0);
    if (xs.empty()) fail("pop from empty list");
    // Without an index, the last item is removed and returned.
    std::int64_t i = p[0] ? int_arg(*p[0]) : -1;
    std::int64_t n = static_cast<std::int64_t>(xs.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) fail("pop index out of range");
    Value v = xs[static_cast<std::size_t>(i)];
    xs.erase(xs.begin() + i);
    return v;
  }
  if (m == "remove") {
    Params p("remove", a, {"value"}, 1, 0);
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (py_eq(xs[i], *p[0])) {
        xs.erase(xs.begin() + static_cast<std::ptrdiff_t>(i));
        return Value(nullptr);
      }
    fail("list.remove(x): x not in list");
  }
  if (m == "copy") return Value::list(xs);
  if (m == "clear") {
    xs.clear();
    return Value(nullptr);
  }
  if (m == "reverse") {
    std::reverse(xs.begin(), xs.end());
    return Value(nullptr);
  }
  if (m == "sort") {
    Params p("sort", a, {"key", "reverse"}, 0, 0);
    if (p.has(0)) fail("list.sort() with a key function is not supported in templates; use the sort filter");
    bool rev = p.flag(1);
    // The sort runs on a copy that replaces the list only once it finishes, so a failing
    // comparison leaves the list as it was.
    std::vector<Value> copy = xs;
    std::stable_sort(copy.begin(), copy.end(), [&](const Value& x, const Value& y) { return rev ? py_lt(y, x) : py_lt(x, y); });
    xs = std::move(copy);
    return Value(nullptr);
  }
  fail("'" + type_name(obj) + "' object has no attribute " + quoted_literal(m));
}

Value map_method(const Value& obj, std::string_view m, const CallArgs& a) {
  MapObj& mo = Access::map(obj);
  // The results are flagged as dict views, so `method_kind` gives them no list methods.
  if (m == "items" || m == "keys" || m == "values") {
    Params p(std::string(m).c_str(), a, {}, 0, 0);
    std::vector<Value> out;
    out.reserve(mo.entries.size());
    for (const auto& [k, v] : mo.entries) {
      if (m == "items")
        out.push_back(tuple({k, v}));
      else
        out.push_back(m == "keys" ? k : v);
    }
    return Access::make_list(std::move(out), m == "items" ? kDictItems : m == "keys" ? kDictKeys : kDictValues);
  }
  if (m == "get") {
    Params p("get", a, {"key", "default"}, 1, 0);
    if (const Value* v = mo.find(*p[0])) return *v;
    return p.get(1, kNone);
  }
  if (m == "pop") {
    Params p("pop", a, {"key", "default"}, 1, 0);
    if (const Value* v = mo.find(*p[0])) {
      Value out = *v;
      mo.erase(*p[0]);
      return out;
    }
    // A missing key returns the default when one was passed, and fails otherwise.
    if (p[1]) return *p[1];
    fail("KeyError: " + p[0]->repr());
  }
  // A missing key is inserted with the default, None unless one is given, and that default is
  // returned.
  if (m == "setdefault") {
    Params p("setdefault", a, {"key", "default"}, 1, 0);
    if (const Value* v = mo.find(*p[0])) return *v;
    Value d = p.get(1, kNone);
    mo.set(*p[0], d);
    return d;
  }
  if (m == "update") {
    Value src = dict_from(a, "update");
    for (const auto& [k, v] : Access::map(src).entries) mo.set(k, v);
    return Value(nullptr);
  }
  // A shallow copy: a new map whose entries hold the same key and value values.
  if (m == "copy") {
    Value c = Value::map();
    for (const auto& [k, v] : mo.entries) Access::map(c).set(k, v);
    return c;
  }
  if (m == "clear") {
    mo.clear();
    return Value(nullptr);
  }
  // Removes and returns the most recently inserted entry, as a (key, value) tuple.
  if (m == "popitem") {
    if (mo.entries.empty()) fail("'popitem(): dictionary is empty'");
    auto last = mo.entries.back();
    mo.erase(last.first);
    return tuple({last.first, last.second});
  }
  fail("'dict' object has no attribute " + quoted_literal(m));
}

}  // namespace

// ---- lookups used by the parser and the evaluator ----

FilterFn find_filter(std::string_view name) {
  auto it = filters().find(name);
  return it == filters().end() ? nullptr : it->second;
}

TestFn find_test(std::string_view name) {
  auto it = tests().find(name);
  return it == tests().end() ? nullptr : it->second;
}

// The same names as the map branch of `has_method`.
bool is_map_method_name(std::string_view name) {
  return in_list(name, {"items", "keys", "values", "get", "pop", "setdefault", "update", "copy", "clear", "popitem"});
}

// These name lists must match the branches of `text_method`, `list_method` and `map_method`; a
// name listed here but not handled there fails with "has no attribute" when called.
bool has_method(const Value& obj, std::string_view name) {
  switch (method_kind(obj)) {
    case MethodKind::Text:
      return in_list(name, {"upper", "lower", "casefold", "title", "capitalize", "swapcase", "strip", "lstrip",
                            "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith", "replace", "join",
                            "format", "find", "rfind", "index", "rindex", "count", "isdigit", "isnumeric",
                            "isdecimal", "isalpha", "isalnum", "isspace", "islower", "isupper", "zfill", "ljust",
                            "rjust", "center", "partition", "rpartition", "removeprefix", "removesuffix"});
    case MethodKind::List:
      return in_list(name, {"index", "count", "append", "extend", "insert", "pop", "remove", "copy", "clear",
                            "reverse", "sort"});
    case MethodKind::Tuple: return in_list(name, {"index", "count"});
    case MethodKind::Map:
      return in_list(name, {"items", "keys", "values", "get", "pop", "setdefault", "update", "copy", "clear",
                            "popitem"});
    case MethodKind::None: return false;
  }
  return false;
}

Value call_method(const Value& obj, std::string_view name, const CallArgs& args) {
  switch (method_kind(obj)) {
    case MethodKind::Text: return text_method(obj, name, args);
    case MethodKind::List: return list_method(obj, name, args, false);
    case MethodKind::Tuple: return list_method(obj, name, args, true);
    case MethodKind::Map: return map_method(obj, name, args);
    case MethodKind::None: break;
  }
  fail("'" + type_name(obj) + "' object has no attribute " + quoted_literal(name));
}

// Captures the object and the method name so that a later call, such as `f = s.upper` then `f()`,
// goes through `call_method` at that time.
Value bound_method(const Value& obj, std::string_view name) {
  std::string n(name);
  return Value::function([obj, n](const CallArgs& a) { return call_method(obj, n, a); }, n);
}

// `found` reports whether a groupby result's `grouper` (item 0) or `list` (item 1) was asked for,
// so callers can fall back to ordinary lookup when it is false.
Value group_tuple_attr(const Value& obj, std::string_view name, bool& found) {
  found = false;
  if (obj.kind() == K::List && Access::flags(obj) == kGroupTuple) {
    if (name == "grouper") {
      found = true;
      return items(obj)[0];
    }
    if (name == "list") {
      found = true;
      return items(obj)[1];
    }
  }
  return Value();
}

// Builds a fresh function value on each lookup and returns false for names that are not globals.
bool make_global(std::string_view name, Value& out) {
  if (name == "range") {
    out = Value::function(g_range, "range");
  } else if (name == "dict") {
    out = Value::function([](const CallArgs& a) { return dict_from(a, "dict"); }, "dict");
  } else if (name == "lipsum") {
    out = Value::function(g_lipsum, "generate_lorem_ipsum");
  } else if (name == "namespace") {
    out = Value::function(
        [](const CallArgs& a) {
          auto ns = std::make_shared<Namespace>();
          ns->attrs = dict_from(a, "namespace");
          return Access::make_native(std::move(ns));
        },
        "namespace");
  } else if (name == "cycler") {
    out = Value::function(
        [](const CallArgs& a) {
          // At least one item is required, which is what keeps `Cycler::current` and `next` in
          // range.
          if (a.args.empty()) fail("at least one item has to be provided");
          auto c = std::make_shared<Cycler>();
          c->items = a.args;
          return Access::make_native(std::move(c));
        },
        "cycler");
  } else if (name == "joiner") {
    out = Value::function(
        [](const CallArgs& a) {
          static const Value comma(", ");
          Params p("Joiner", a, {"sep"}, 0, 0);
          auto j = std::make_shared<Joiner>();
          j->sep = to_str(p.get(0, comma));
          return Access::make_native(std::move(j));
        },
        "joiner");
  } else {
    return false;
  }
  return true;
}

}  // namespace zandrel::tmpl::detail
