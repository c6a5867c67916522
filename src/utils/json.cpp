/*
 * Reads JSON from outside into the Json tree and writes it back, keeping integers too large for 64
 * bits as their digits. parse_json first runs check_json_nesting, then parses through
 * KeepBigIntegers, which stores such integers as binary values of the big-integer subtype; library
 * exceptions become ValueError with trimmed reasons and a line and column. json_text sends trees
 * holding big integers through write_json so their digits come out as bare number tokens.
 * json_error_reason rewords the library's type and lookup errors.
 */
#include "utils/json_read.hpp"

#include <string>

#include "utils/errors.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

namespace {

struct Position {
  std::size_t line = 1, column = 1;
};

// Byte offsets past the end are clamped; columns count bytes, so a multibyte character moves the
// column by several.
Position position_of(std::string_view text, std::size_t byte) {
  Position p;
  if (byte > text.size()) byte = text.size();
  for (std::size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string at(std::string_view text, std::size_t byte) {
  Position p = position_of(text, byte);
  return " (line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ")";
}

// The library parses iteratively, but printing and converting trees recurse:
// refuse deep nesting up front with one linear scan (strings skipped).
}  // namespace

void check_json_nesting(std::string_view text, std::string_view what) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string and
      // brackets inside text are not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Fails at the first bracket that goes past kMaxNesting, so the position reported is that
      // bracket's: the 513th '[' in a row.
      if (++depth > kMaxNesting)
        throw ValueError(std::string(what) + " is nested more than " + std::to_string(kMaxNesting) +
                         " levels deep" + at(text, i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket at depth 0 is ignored rather than reported; syntax errors are left to
      // the parser.
      --depth;
    }
  }
}

namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error while parsing value - invalid literal; last read: 'x'" becomes
// "syntax error while parsing value - invalid literal".
std::string reason_of(const std::string& raw) {
  // Each cut happens only when its marker is found, so a message of another shape passes through
  // unchanged.
  std::string r = raw;
  if (auto p = r.find("] "); r.starts_with("[json.exception.") && p != std::string::npos) r = r.substr(p + 2);
  if (r.starts_with("parse error")) {
    if (auto p = r.find(": "); p != std::string::npos) r = r.substr(p + 2);
  }
  if (auto p = r.find("; last read"); p != std::string::npos) r = r.substr(0, p);
  return r;
}

}  // namespace

namespace {

// The library reads an integer token that no 64-bit integer holds as a
// rounded double; this reader keeps its digits instead.
struct KeepBigIntegers : nlohmann::detail::json_sax_dom_parser<Json> {
  using json_sax_dom_parser::json_sax_dom_parser;
  bool number_float(double value, const std::string& token) {
    // Tokens with '.', 'e' or 'E' keep the library's double; the other tokens that reach this
    // handler are stored as their digit bytes.
    if (token.find_first_of(".eE") != std::string::npos) return json_sax_dom_parser::number_float(value, token);
    Json::binary_t digits(std::vector<std::uint8_t>(token.begin(), token.end()), kBigIntegerSubtype);
    return binary(digits);
  }
};

bool contains_big_integer(const Json& v) {
  // Any binary value sends json_text down write_json; a tree without one is dumped by the library
  // directly.
  if (v.is_binary()) return true;
  if (!v.is_structured()) return false;
  for (const auto& item : v)
    if (contains_big_integer(item)) return true;
  return false;
}

void write_json(std::string& out, const Json& v, int indent, int level) {
  // Big integers are written as their stored digits, unquoted, e.g.
  // 123456789012345678901234567890.
  if (is_big_integer(v)) {
    out += big_integer_digits(v);
    return;
  }
  // Scalars and empty containers use the library's dump, which prints "[]" and "{}" on one line.
  if (!v.is_structured() || v.empty()) {
    out += v.dump();
    return;
  }
  auto newline = [&](int at) {
    // A negative indent gives compact output as dump(-1) does; otherwise each item starts a new
    // line indented by level times indent spaces.
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(at * indent), ' ');
  };
  bool object = v.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    newline(level + 1);
    if (object) {
      // Keys go through a Json string so they are quoted and escaped the way dump does it.
      out += Json(it.key()).dump();
      out += indent < 0 ? ":" : ": ";
    }
    write_json(out, it.value(), indent, level + 1);
  }
  newline(level);
  out += object ? '}' : ']';
}

}  // namespace

Json big_integer_json(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kBigIntegerSubtype);
}

bool is_big_integer(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_digits(const Json& v) {
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::string json_text(const Json& v, int indent) {
  if (!contains_big_integer(v)) return v.dump(indent);
  std::string out;
  write_json(out, v, indent, 0);
  return out;
}

Json parse_json(std::string_view text, std::string_view what) {
  check_json_nesting(text, what);
  try {
    Json result;
    KeepBigIntegers reader(result);
    // The reader fills `result` through its callbacks; the nesting check above bounds how deep the
    // tree can get.
    Json::sax_parse(text, &reader);
    return result;
  } catch (const Json::parse_error& e) {
    // One is taken off e.byte before finding the line and column, and 0 stays 0, so the offset
    // never wraps below zero.
    throw ValueError(std::string(what) + " is not valid JSON: " + reason_of(e.what()) + at(text, e.byte ? e.byte - 1 : 0));
  } catch (const Json::out_of_range& e) {
    // Numbers beyond the range of a double ("1e999").
    std::string r = reason_of(e.what());
    // 24 is the length of "number overflow parsing ", so only the rest of the library's message is
    // kept.
    if (r.starts_with("number overflow parsing ")) r = "the number " + r.substr(24) + " is out of range";
    throw ValueError(std::string(what) + " is not valid JSON: " + r);
  } catch (const Json::exception& e) {
    throw ValueError(std::string(what) + " is not valid JSON: " + reason_of(e.what()));
  }
}

namespace {

// The library's type names ("array", "number") as users read them.
std::string kind_word(std::string_view type) {
  if (type == "array") return "a list";
  if (type == "object") return "an object";
  if (type == "null") return "null";
  if (type == "boolean") return "a boolean";
  if (type == "string") return "a text";
  if (type == "number") return "a number";
  // Any other type name is shown as the library gives it.
  return std::string(type);
}

// Returns the text between the first `open` and the next `close`, or to the end without `close`;
// empty when `open` is absent.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  auto a = text.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = text.find(close, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

}  // namespace

std::string json_error_reason(const nlohmann::json::exception& e) {
  const std::string r = reason_of(e.what());
  // "type must be string, but is number"
  if (r.starts_with("type must be ")) {
    // 13 is the length of "type must be ": "type must be string, but is number" gives "expected a
    // text, found a number".
    auto but = r.find(", but is ");
    if (but != std::string::npos)
      return "expected " + kind_word(r.substr(13, but - 13)) + ", found " + kind_word(r.substr(but + 9));
  }
  // "cannot use value() with array", "cannot use operator[] with a string
  // argument with array": a field was looked up in something else.
  if (r.starts_with("cannot use ")) {
    auto with = r.rfind(" with ");
    std::string found = with == std::string::npos ? std::string() : kind_word(r.substr(with + 6));
    // A numeric argument means a list index was used; otherwise a key was looked up, so an object
    // was expected.
    bool index = r.find("numeric argument") != std::string::npos;
    if (!found.empty()) return std::string("expected ") + (index ? "a list" : "an object") + ", found " + found;
  }
  // An empty result means the marker was not found, so the message falls through to the next
  // check.
  if (auto key = between(r, "key '", "' not found"); !key.empty()) return "the field '" + key + "' is missing";
  if (auto idx = between(r, "array index ", " is out of range"); !idx.empty()) return "the list has no item " + idx;
  if (r.starts_with("invalid UTF-8")) return "a text is not valid UTF-8";
  return r;
}

// Only ValueError is caught; `out` is assigned only after a successful parse, so on failure it
// keeps its old value.
bool try_parse_json(std::string_view text, Json& out) {
  try {
    out = parse_json(text);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace zandrel
