/*
 * Reads YAML into the Json tree and writes it back. Loading first tries the block reader from
 * yaml_block and otherwise feeds libyaml events to TreeBuilder, which resolves scalars with the
 * YAML 1.1 style number parsers here, replays anchors for aliases and enforces the depth and alias
 * budgets. Dumping walks the tree in block style, and each string goes through yaml_needs_quotes,
 * which refuses plain form for any text a reader could take for null, a boolean, a number, a
 * timestamp or an indicator, before choosing single or double quotes.
 */
#include "utils/yaml.hpp"
#include "utils/yaml_scalar.hpp"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include <charconv>
#include <cmath>
#include <limits>

#include "utils/errors.hpp"
#include "utils/json_read.hpp"
#include "utils/text.hpp"
#include "utils/yaml_block.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

namespace {

// True for an empty view, so callers check length before relying on it.
bool all_of(std::string_view s, auto pred) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_oct_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string strip_underscores(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != '_') r += c;
  return r;
}

// Sexagesimal tail ":[0-5]?[0-9]" repeated at least once.
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    size_t n = i - start;
    // Each part has one or two digits and a two-digit part starts with 0-5: ":59" and ":5" pass,
    // ":60" and ":123" fail.
    if (n == 0 || n > 2) return false;
    if (n == 2 && s[start] > '5') return false;
  }
  return true;
}

// Digits in base 2, 8, 10 or 16 as decimal digits without leading zeros;
// numbers read from documents are short, so the schoolbook way serves.
std::string decimal_digits(std::string_view digits, int base) {
  // Each input digit multiplies the decimal accumulator by the base and adds the digit, carrying
  // upwards. For "ff" in base 16: after the first f, dec is [5,1] (15); the second gives
  // 5*16+15=95 (keep 5, carry 9), then 1*16+9=25 (keep 5, carry 2), then 2 is pushed: 255.
  std::vector<int> dec;  // least significant first
  for (char c : digits) {
    // OR-ing 0x20 lower-cases hex letters, so 'F' and 'f' both give 15.
    int carry = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    for (int& d : dec) {
      int x = d * base + carry;
      d = x % 10;
      carry = x / 10;
    }
    for (; carry; carry /= 10) dec.push_back(carry % 10);
  }
  std::string out;
  for (auto it = dec.rbegin(); it != dec.rend(); ++it) out += static_cast<char>('0' + *it);
  return out.empty() ? "0" : out;
}

// Nothing when the text is not an integer form; throws ValueError only for a base-60 number past
// the long long range. The prefixes are tried in order: "0b", "0x", then any other leading zero as
// octal, so "017" is 15 and "09" is not an integer at all.
std::optional<Json> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view r = s;
  if (r[0] == '-' || r[0] == '+') {
    neg = r[0] == '-';
    r.remove_prefix(1);
  }
  if (r.empty()) return std::nullopt;
  int base = 10;
  std::string digits;
  if (r.size() > 2 && r[0] == '0' && r[1] == 'b' && all_of(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; })) {
    base = 2;
    digits = strip_underscores(r.substr(2));
  } else if (r.size() > 2 && r[0] == '0' && r[1] == 'x' && all_of(r.substr(2), is_hex_)) {
    base = 16;
    digits = strip_underscores(r.substr(2));
  } else if (r.size() > 1 && r[0] == '0' && all_of(r.substr(1), is_oct_)) {
    base = 8;
    digits = strip_underscores(r.substr(1));
  } else if (r == "0") {
    digits = "0";
  } else if (r[0] >= '1' && r[0] <= '9') {
    size_t colon = r.find(':');
    if (colon == std::string_view::npos) {
      if (!all_of(r, is_digit_)) return std::nullopt;
      digits = strip_underscores(r);
    } else {
      if (!all_of(r.substr(0, colon), is_digit_) || !sexagesimal_tail(r.substr(colon))) return std::nullopt;
      // Base 60 (1:30 is 90): digits checked above, the range checked here.
      unsigned long long v = 0;
      // Each part folds in as v*60+part, so "1:30" gives 90 and "1:00:00" gives 3600; underscores
      // are allowed in the parts.
      for (auto part : split(std::string(r), ':')) {
        unsigned long long d = 0;
        std::string clean = strip_underscores(part);
        auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
        // An integer-shaped text that cannot be held is an error, not a string, so the overflow is
        // thrown rather than returned as nothing.
        if (ec != std::errc() || __builtin_mul_overflow(v, 60ULL, &v) || __builtin_add_overflow(v, d, &v) ||
            v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
          throw ValueError("the base-60 number '" + std::string(s) + "' is too large");
      }
      return Json(neg ? -static_cast<long long>(v) : static_cast<long long>(v));
    }
  } else {
    return std::nullopt;
  }
  // Only underscores after a prefix ("0x_") leave no digits; that reads as zero.
  if (digits.empty()) digits = "0";
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Beyond 64 bits: a number with every digit.
  if (ec == std::errc::result_out_of_range) return big_integer_json((neg ? "-" : "") + decimal_digits(digits, base));
  if (ec != std::errc()) return std::nullopt;
  if (neg) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL)
      return big_integer_json("-" + std::to_string(v));
    // Negatives down to -2^63 fit; negating in unsigned arithmetic avoids signed overflow, and v =
    // 2^63 yields the smallest long long.
    return Json(static_cast<long long>(0ULL - v));
  }
  if (v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return Json(static_cast<long long>(v));
  // Values above the long long range but within 64 bits are kept unsigned.
  return Json(v);
}

// A sign is refused before ".nan" and before the leading-dot form, so ".5" reads but "+.5" does
// not. The integer part needs a dot ("1e5" is not a float here), and an exponent needs an explicit
// sign.
std::optional<Json> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view r = s;
  bool neg = false;
  bool signed_ = false;
  if (r[0] == '-' || r[0] == '+') {
    neg = r[0] == '-';
    signed_ = true;
    r.remove_prefix(1);
  }
  if (r == ".inf" || r == ".Inf" || r == ".INF") return Json(neg ? -INFINITY : INFINITY);
  if (!signed_ && (r == ".nan" || r == ".NaN" || r == ".NAN")) return Json(NAN);
  // [0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?  or  \.[0-9_]+([eE][-+][0-9]+)? (unsigned)
  size_t i = 0;
  if (i < r.size() && is_digit(r[i])) {
    while (i < r.size() && is_digit_(r[i])) ++i;
    if (i >= r.size() || r[i] != '.') return std::nullopt;
    ++i;
    while (i < r.size() && is_digit_(r[i])) ++i;
  } else if (i < r.size() && r[i] == '.' && !signed_) {
    ++i;
    size_t start = i;
    while (i < r.size() && is_digit_(r[i])) ++i;
    if (i == start) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (i < r.size()) {
    if (r[i] != 'e' && r[i] != 'E') return std::nullopt;
    ++i;
    if (i >= r.size() || (r[i] != '-' && r[i] != '+')) return std::nullopt;
    ++i;
    size_t start = i;
    while (i < r.size() && is_digit(r[i])) ++i;
    // The exponent must have digits and must end the text.
    if (i == start || i != r.size()) return std::nullopt;
  }
  std::string clean = strip_underscores(r);
  double d = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  return Json(neg ? -d : d);
}

// libyaml marks count from zero; messages count from one.
std::string at_line(const yaml_mark_t& m) { return " (line " + std::to_string(m.line + 1) + ")"; }

std::string at_mark(const yaml_mark_t& m) {
  return " (line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ")";
}

struct YamlLimits {
  // Deepest nesting of lists and mappings.
  std::size_t max_depth = kMaxNesting;
  // Values that aliases may copy in one document, all aliases together.
  std::size_t max_alias_nodes = 100000;
};

// Builds the tree straight from the parser's events. Anchored values are kept
// for their aliases; alias copies are counted so that nested aliases ("billion
// laughs") cannot grow the tree past a fixed budget, and an alias inside its
// own anchor (which would be an endless structure) is refused.
class TreeBuilder {
public:
  // Holds the limits by reference, so they must outlive the builder.
  explicit TreeBuilder(const YamlLimits& limits) : limits_(limits) {}

  void scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    const char* tag = reinterpret_cast<const char*>(s.tag);
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    Json v;
    try {
      v = resolve_scalar(text, tag, s.style == YAML_PLAIN_SCALAR_STYLE, ev.start_mark);
    } catch (const ValueError& e) {
      std::string m = e.what();
      // A message that already carries a position is passed on unchanged; others get this scalar's
      // line.
      if (m.find("(line ") != std::string::npos) throw;
      throw ValueError(m + at_line(ev.start_mark));  // numbers out of range
    }
    // A scalar is one value; its text is kept so a numeric or boolean mapping key keeps its
    // spelling.
    add(std::move(v), text, true, reinterpret_cast<const char*>(s.anchor), 1);
  }

  void open(const yaml_event_t& ev, bool mapping) {
    const char* tag = reinterpret_cast<const char*>(mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag);
    const char* want = mapping ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq";
    // Only the non-specific "!" tag and the core tag of the matching kind are allowed on
    // collections.
    if (tag && std::string_view(tag) != "!" && std::string_view(tag) != want)
      throw ValueError("could not determine a constructor for the tag '" + std::string(tag) + "'" + at_line(ev.start_mark));
    // Checked before pushing, so the stack never holds more than max_depth frames.
    if (stack_.size() >= limits_.max_depth)
      throw ValueError("the document is nested more than " + std::to_string(limits_.max_depth) + " levels deep" +
                       at_line(ev.start_mark));
    const unsigned char* anchor = mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
    Frame f{mapping ? Json::object() : Json::array()};
    if (anchor) {
      f.anchor = reinterpret_cast<const char*>(anchor);
      // Only anchored collections are pushed here, which lets close() pop exactly when the frame
      // had an anchor.
      open_anchors_.push_back(f.anchor);
    }
    f.line = ev.start_mark;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.anchor.empty()) open_anchors_.pop_back();
    // The collection counts as one value plus everything added inside it.
    add(std::move(f.value), {}, false, f.anchor.empty() ? nullptr : f.anchor.c_str(), f.nodes + 1);
  }

  void alias(const yaml_event_t& ev) {
    std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
    // An anchor still open means the alias lies inside the value it names.
    if (std::find(open_anchors_.begin(), open_anchors_.end(), name) != open_anchors_.end())
      throw ValueError("the alias *" + name + " refers to a value that contains it" + at_mark(ev.start_mark));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw ValueError("found undefined alias *" + name + at_mark(ev.start_mark));
    // The budget is cumulative over the document: an alias of a list holding three scalars adds 4,
    // and every later alias of it adds 4 again.
    alias_nodes_ += it->second.nodes;
    if (alias_nodes_ > limits_.max_alias_nodes)
      throw ValueError("aliases expand to more than " + std::to_string(limits_.max_alias_nodes) +
                       " values" + at_mark(ev.start_mark));
    // The value is copied; no anchor is passed, so the alias does not redefine one.
    add(Json(it->second.value), it->second.key_text, it->second.scalar, nullptr, it->second.nodes);
  }

  // Moves the root out; the builder keeps no usable tree afterwards.
  Json take() { return std::move(root_); }

private:
  struct Frame {
    Json value;
    std::string anchor;
    yaml_mark_t line{};
    // Values added inside this frame, counting nested values too; becomes the anchor's alias cost.
    std::size_t nodes = 0;
    // Mappings: the key waiting for its value, and where each key sits
    // (a repeated key replaces the earlier value in place).
    bool have_key = false;
    std::string key;
    std::unordered_map<std::string, std::size_t> index;
  };
  // What an alias needs to replay an anchored value, including the text and scalar flag for use as
  // a mapping key.
  struct Anchored {
    Json value;
    std::string key_text;
    bool scalar = false;
    std::size_t nodes = 0;
  };

  Json resolve_scalar(std::string_view text, const char* tag, bool plain, const yaml_mark_t& mark) {
    // Without a tag, plain scalars are resolved and quoted ones stay strings.
    if (!tag) return plain ? yaml_resolve_plain(text) : Json(std::string(text));
    std::string_view t(tag);
    // Declared to return Json only to fit the returns below; it always throws.
    auto invalid = [&]() -> Json {
      throw ValueError("invalid value '" + std::string(text) + "' for the tag '" + std::string(t) + "'" + at_line(mark));
    };
    if (t == "!" || t == "tag:yaml.org,2002:str") return Json(std::string(text));
    if (t == "tag:yaml.org,2002:int") {
      if (auto v = parse_int(text)) return *v;
      return invalid();
    }
    if (t == "tag:yaml.org,2002:float") {
      if (auto v = parse_float(text)) return *v;
      // An integer text under the float tag is accepted and converted; a big integer goes through
      // its digit text.
      if (auto v = parse_int(text))
        return Json(is_big_integer(*v) ? std::strtod(big_integer_digits(*v).c_str(), nullptr) : v->get<double>());
      return invalid();
    }
    if (t == "tag:yaml.org,2002:bool") {
      // Uses plain resolution, so every boolean spelling yaml_resolve_plain accepts ("yes", "On")
      // is allowed.
      Json v = yaml_resolve_plain(text);
      if (v.is_boolean()) return v;
      return invalid();
    }
    // Any text under the null tag becomes null.
    if (t == "tag:yaml.org,2002:null") return Json(nullptr);
    throw ValueError("could not determine a constructor for the tag '" + std::string(t) + "'" + at_line(mark));
  }

  void add(Json v, std::string_view scalar_text, bool scalar, const char* anchor, std::size_t nodes) {
    if (anchor) {
      // A repeated anchor name replaces the earlier definition, so later aliases see the newest
      // value.
      Anchored& a = anchors_[anchor];
      a.value = v;
      a.key_text = std::string(scalar_text);
      a.scalar = scalar;
      a.nodes = nodes;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    // Counts go to the enclosing frame, which passes them up when it closes.
    f.nodes += nodes;
    if (f.value.is_array()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return;
    }
    // Mapping entries arrive as key then value. Strings are keys as they are, null becomes "null",
    // other scalars keep their source text (key 0x1f stays "0x1f"), and a collection key is
    // refused.
    if (!f.have_key) {
      if (v.is_string()) f.key = v.get<std::string>();
      else if (v.is_null()) f.key = "null";
      else if (v.is_structured()) throw ValueError("unsupported mapping key" + at_line(f.line));
      else f.key = std::string(scalar_text);
      f.have_key = true;
      return;
    }
    f.have_key = false;
    auto& obj = f.value.get_ref<Json::object_t&>();
    // Small mappings are searched; large ones get an index so that a file
    // with thousands of realms loads in linear time.
    if (obj.size() < 16 && f.index.empty()) {
      for (auto& kv : obj)
        if (kv.first == f.key) {
          kv.second = std::move(v);
          return;
        }
      // Appends straight to the underlying container; the search above has just shown the key is
      // new.
      obj.Container::emplace_back(std::move(f.key), std::move(v));
      if (obj.size() == 16)
        for (std::size_t i = 0; i < obj.size(); ++i) f.index.emplace(obj.Container::operator[](i).first, i);
      return;
    }
    // The new key's position is the current size, where the append below puts it.
    auto [it, fresh] = f.index.emplace(f.key, obj.size());
    if (!fresh) {
      obj.Container::operator[](it->second).second = std::move(v);
      return;
    }
    obj.Container::emplace_back(std::move(f.key), std::move(v));
  }

  const YamlLimits& limits_;
  std::vector<Frame> stack_;
  std::vector<std::string> open_anchors_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t alias_nodes_ = 0;
  Json root_;
};

// Four digits, a dash, and at least eight characters in all; a plain scalar of that shape is
// quoted so date-reading parsers leave it a string.
bool looks_like_timestamp(std::string_view s) {
  return s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-';
}

// Numbers as other YAML dialects read them ("1e5", "0o17", ".5", "+.5").
bool looks_numeric_elsewhere(std::string_view s) {
  std::string_view r = s;
  if (!r.empty() && (r[0] == '-' || r[0] == '+')) r.remove_prefix(1);
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'o' || r[1] == 'O' || r[1] == 'x' || r[1] == 'X' || r[1] == 'b')) return true;
  size_t i = 0, digits = 0;
  while (i < r.size() && (is_digit(r[i]) || r[i] == '_')) ++i, ++digits;
  if (i < r.size() && r[i] == '.') {
    ++i;
    while (i < r.size() && (is_digit(r[i]) || r[i] == '_')) ++i, ++digits;
  }
  // At least one digit is required, so "." or "-" alone is not numeric.
  if (digits == 0) return false;
  if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
    ++i;
    if (i < r.size() && (r[i] == '-' || r[i] == '+')) ++i;
    size_t start = i;
    while (i < r.size() && is_digit(r[i])) ++i;
    if (i == start) return false;
  }
  return i == r.size();
}

// Characters that YAML readers refuse or fold unless escaped: C0 controls,
// DEL, C1 controls (U+0080..U+009F, NEL among them), the line and paragraph
// separators U+2028/U+2029, the byte-order mark and the non-characters
// U+FFFE/U+FFFF. Returns the length of the sequence at `i`, 0 for none.
std::size_t special_at(std::string_view s, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x20 || c == 0x7f) return 1;
  // Bytes past the end read as zero, so a cut-off sequence never matches.
  auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // These are the UTF-8 encodings of the code points listed above.
  if (c == 0xc2 && at(1) >= 0x80 && at(1) <= 0x9f) return 2;
  if (c == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9)) return 3;
  if (c == 0xef && ((at(1) == 0xbb && at(2) == 0xbf) || (at(1) == 0xbf && (at(2) == 0xbe || at(2) == 0xbf)))) return 3;
  return 0;
}

bool needs_double_quotes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (special_at(s, i)) return true;
  return false;
}

// Words that some YAML 1.1 reader takes for a boolean or null, in any case
// (the 1.1 type library lists y and n too).
bool is_reserved_word(std::string_view s) {
  // No reserved word is longer than five characters; only ASCII letters are folded.
  if (s.size() > 5) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  static const std::string_view words[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"};
  for (auto w : words)
    if (lower == w) return true;
  // "=" is the value key and "<<" the merge key of the 1.1 type library.
  return s == "=" || s == "<<";
}

// A base-60 float such as 1:30.5 (the reader above keeps it as text).
bool looks_sexagesimal(std::string_view s) {
  // Such text is neither an integer (parse_int needs whole-number parts) nor a float here, so it
  // would otherwise be written plain.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || !is_digit(s[0]) || s.find(':') == std::string_view::npos) return false;
  return all_of(s, [](char c) { return is_digit(c) || c == '_' || c == ':' || c == '.'; });
}

std::string double_quoted_text(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (std::size_t n = special_at(s, i); n > 1) {
      // Multi-byte specials: escape the code point.
      if (n == 2) {
        // For a C1 control the code point equals the second byte, so it is written as \x with that
        // byte; NEL gets its short escape \N.
        unsigned char cp = s[i + 1];
        out += cp == 0x85 ? std::string("\\N") : std::string("\\x") + hex[cp >> 4] + hex[cp & 15];
      } else {
        unsigned char b2 = s[i + 2];
        if (c == 0xe2) out += b2 == 0xa8 ? "\\L" : "\\P";
        else if (b2 == 0xbf && static_cast<unsigned char>(s[i + 1]) == 0xbb) out += "\\uFEFF";
        else out += b2 == 0xbe ? "\\uFFFE" : "\\uFFFF";
      }
      // Skips the continuation bytes already escaped.
      i += n - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Text for keys and non-string scalars; strings go through the quoting rules.
std::string scalar_text(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (is_big_integer(v)) return big_integer_digits(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string r = float_repr(d);
    // Readers of the older dialect need a dot in the mantissa and a sign in
    // the exponent: 1e-05 -> 1.0e-05.
    auto e = r.find('e');
    // A text without a dot gets ".0" before its exponent or at its end, so a whole number written
    // as 3 comes out 3.0 and reads back as a float.
    if (r.find('.') == std::string::npos) r.insert(e == std::string::npos ? r.size() : e, ".0");
    return r;
  }
  return yaml_string_scalar(v.get_ref<const std::string&>());
}

void emit(std::string& out, const Json& v, int indent, bool sort_keys);

// `first_inline` puts the first key on the line already holding "- ". Indices are sorted instead
// of entries, so the tree is never copied.
void emit_map_body(std::string& out, const Json& v, int indent, bool first_inline, bool sort_keys) {
  std::vector<const std::string*> keys;
  std::vector<const Json*> values;
  for (auto it = v.begin(); it != v.end(); ++it) {
    keys.push_back(&it.key());
    values.push_back(&it.value());
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort_keys) std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *keys[a] < *keys[b]; });
  bool first = true;
  for (size_t idx : order) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    // Keys go through the string rules, so a key such as "yes" or "1" is quoted.
    out += scalar_text(Json(*keys[idx]));
    out += ":";
    const Json& val = *values[idx];
    // A non-empty mapping value goes two columns deeper; a non-empty list starts on the next line
    // with items two columns in. {"a":[1]} gives "a:", a newline, then "  - 1".
    if (val.is_object() && !val.empty()) {
      out += "\n";
      emit_map_body(out, val, indent + 2, false, sort_keys);
    } else if (val.is_array() && !val.empty()) {
      out += "\n";
      emit(out, val, indent, sort_keys);
    } else {
      out += " ";
      emit(out, val, indent, sort_keys);
    }
  }
}

// `indent` is the column of the parent; sequence items go two columns in.
void emit(std::string& out, const Json& v, int indent, bool sort_keys) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}\n";
      return;
    }
    emit_map_body(out, v, indent, false, sort_keys);
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]\n";
      return;
    }
    for (const auto& item : v) {
      out.append(indent + 2, ' ');
      out += "- ";
      if (item.is_object() && !item.empty()) {
        // The dash sits at indent+2, so keys under it align at indent+4.
        emit_map_body(out, item, indent + 4, true, sort_keys);
      } else if (item.is_array() && !item.empty()) {
        // Turns the blank after "-" into a line end, so the inner list's items start on the next
        // line, two columns further in.
        out.back() = '\n';
        emit(out, item, indent + 2, sort_keys);
      } else {
        emit(out, item, indent + 2, sort_keys);
      }
    }
  } else {
    out += scalar_text(v);
    out += "\n";
  }
}

}  // namespace

// Boolean and null words match only in lower, capitalised or upper case, so "yEs" stays a string.
// Numbers are tried only when the first character is a digit, sign or dot; a base-60 integer out
// of range throws ValueError.
Json yaml_resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  static const char* const truths[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const falses[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : truths)
    if (s == t) return Json(true);
  for (auto f : falses)
    if (s == f) return Json(false);
  char c = s[0];
  if (is_digit(c) || c == '-' || c == '+' || c == '.') {
    if (auto v = parse_int(s)) return *v;
    if (auto v = parse_float(s)) return *v;
  }
  return Json(std::string(s));
}

bool yaml_needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  try {
    // Anything that does not read back as a string must be quoted.
    if (!yaml_resolve_plain(s).is_string()) return true;
  } catch (const ValueError&) {
    return true;  // a number too large to read is still a number
  }
  if (is_reserved_word(s) || looks_like_timestamp(s) || looks_numeric_elsewhere(s) || looks_sexagesimal(s)) return true;
  // Document markers when the scalar is the whole document.
  if (s.starts_with("---") || s.starts_with("...")) return true;
  if (needs_double_quotes(s)) return true;
  static const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  // A leading indicator would start a different construct.
  if (indicators.find(s[0]) != std::string_view::npos) return true;
  // Surrounding blanks would be lost, and a trailing colon would read as a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.find('\t') != std::string_view::npos) return true;
  return false;
}

Json yaml_load(std::string_view text) {
  // The block reader gives nothing when it cannot handle the text; the full parser then decides.
  if (auto quick = yaml_load_block(text)) return std::move(*quick);
  return yaml_load_events(text);
}

Json yaml_load_events(std::string_view text) {
  // Outlives the builder that holds it by reference.
  const YamlLimits limits;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) throw ValueError("out of memory while reading YAML");
  // Frees the parser on every exit, thrown errors included.
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder(limits);
  bool in_document = false;
  while (true) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      std::string msg = parser.problem ? parser.problem : "unreadable YAML";
      if (parser.context) msg = std::string(parser.context) + ": " + msg;
      // Encoding errors are found before lines are counted.
      if (parser.error == YAML_READER_ERROR) throw ValueError(msg + " (byte " + std::to_string(parser.problem_offset) + ")");
      throw ValueError(msg + at_mark(parser.problem_mark));
    }
    // Each event is freed at the end of its iteration.
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> ev_guard(&ev, yaml_event_delete);
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT: in_document = true; break;
      // Only the first document counts, as before.
      case YAML_DOCUMENT_END_EVENT:
      // The first document end stops reading, so later documents are never parsed; a stream with
      // no document gives null.
      case YAML_STREAM_END_EVENT: return in_document ? builder.take() : Json(nullptr);
      case YAML_SCALAR_EVENT: builder.scalar(ev); break;
      case YAML_SEQUENCE_START_EVENT: builder.open(ev, false); break;
      case YAML_MAPPING_START_EVENT: builder.open(ev, true); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: builder.close(); break;
      case YAML_ALIAS_EVENT: builder.alias(ev); break;
      default: break;
    }
  }
}

// `double_quoted` forces double quotes on strings even where plain form would do; other values are
// unaffected.
std::string yaml_scalar(const Json& value, bool double_quoted) {
  if (double_quoted && value.is_string()) return double_quoted_text(value.get<std::string>());
  return scalar_text(value);
}

std::string yaml_string_scalar(std::string_view s) {
  // Double quotes when special characters appear, since single quotes cannot escape them;
  // otherwise single quotes with each quote doubled: it's: x becomes 'it''s: x'.
  if (!yaml_needs_quotes(s)) return std::string(s);
  if (needs_double_quotes(s)) return double_quoted_text(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

std::string yaml_dump(const Json& value, const YamlDumpOptions& opts) {
  std::string out;
  // The top level starts at column 0, so a top-level list has its items two blanks in.
  emit(out, value, 0, opts.sort_keys);
  return out;
}

}  // namespace zandrel
