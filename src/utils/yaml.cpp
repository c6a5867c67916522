#include "utils/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "cli/exceptions.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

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
    if (n == 0 || n > 2) return false;
    if (n == 2 && s[start] > '5') return false;
  }
  return true;
}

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
      long long v = 0;
      for (auto part : split(std::string(r), ':')) v = v * 60 + std::stoll(strip_underscores(part));
      return Json(neg ? -v : v);
    }
  } else {
    return std::nullopt;
  }
  if (digits.empty()) digits = "0";
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    // Beyond 64 bits: keep the magnitude as a float rather than failing.
    double d = 0;
    for (char c : digits) d = d * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return Json(neg ? -d : d);
  }
  if (ec != std::errc()) return std::nullopt;
  if (neg) {
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) return Json(-static_cast<double>(v));
    return Json(static_cast<long long>(0ULL - v));
  }
  if (v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return Json(static_cast<long long>(v));
  return Json(v);
}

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
    if (i == start || i != r.size()) return std::nullopt;
  }
  std::string clean = strip_underscores(r);
  double d = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  return Json(neg ? -d : d);
}

Json convert(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  auto bad_tag = [&]() {
    throw ValueError("could not determine a constructor for the tag '" + tag + "' (line " +
                     std::to_string(node.Mark().line + 1) + ")");
  };
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (!tag.empty() && tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:null") bad_tag();
      return Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (tag == "?") return yaml_resolve_plain(text);
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);
      if (tag == "tag:yaml.org,2002:int") {
        if (auto v = parse_int(text)) return *v;
      } else if (tag == "tag:yaml.org,2002:float") {
        if (auto v = parse_float(text)) return *v;
        if (auto v = parse_int(text)) return Json(v->get<double>());
      } else if (tag == "tag:yaml.org,2002:bool") {
        Json v = yaml_resolve_plain(text);
        if (v.is_boolean()) return v;
      } else if (tag == "tag:yaml.org,2002:null") {
        return Json(nullptr);
      } else {
        bad_tag();
      }
      throw ValueError("invalid value '" + text + "' for the tag '" + tag + "' (line " +
                       std::to_string(node.Mark().line + 1) + ")");
    }
    case YAML::NodeType::Sequence: {
      if (tag != "?" && tag != "!" && !tag.empty() && tag != "tag:yaml.org,2002:seq") bad_tag();
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(convert(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      if (tag != "?" && tag != "!" && !tag.empty() && tag != "tag:yaml.org,2002:map") bad_tag();
      Json obj = Json::object();
      for (const auto& kv : node) {
        Json key = convert(kv.first);
        std::string k;
        if (key.is_string()) k = key.get<std::string>();
        else if (key.is_null()) k = "null";
        else if (key.is_structured()) throw ValueError("unsupported mapping key (line " + std::to_string(kv.first.Mark().line + 1) + ")");
        else k = kv.first.Scalar();
        obj[k] = convert(kv.second);  // a repeated key: the last one wins
      }
      return obj;
    }
  }
  return Json(nullptr);
}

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

bool needs_double_quotes(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789ABCDEF";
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

std::string scalar_text(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string r = float_repr(d);
    // Readers of the older dialect need a dot in the mantissa and a sign in
    // the exponent: 1e-05 -> 1.0e-05.
    auto e = r.find('e');
    if (r.find('.') == std::string::npos) r.insert(e == std::string::npos ? r.size() : e, ".0");
    return r;
  }
  std::string s = v.get<std::string>();
  if (!yaml_needs_quotes(s)) return s;
  if (needs_double_quotes(s)) return double_quoted(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

void emit(std::string& out, const Json& v, int indent, bool sort_keys);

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
    out += scalar_text(Json(*keys[idx]));
    out += ":";
    const Json& val = *values[idx];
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
        emit_map_body(out, item, indent + 4, true, sort_keys);
      } else if (item.is_array() && !item.empty()) {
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
  if (!yaml_resolve_plain(s).is_string()) return true;
  if (looks_like_timestamp(s) || looks_numeric_elsewhere(s)) return true;
  if (needs_double_quotes(s)) return true;
  static const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s[0]) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.find('\t') != std::string_view::npos) return true;
  return false;
}

Json yaml_load(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return convert(root);
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks are 0-based; report lines as people count them.
    if (e.mark.is_null()) throw ValueError(e.msg);
    throw ValueError(e.msg + " (line " + std::to_string(e.mark.line + 1) + ", column " +
                     std::to_string(e.mark.column + 1) + ")");
  }
}

std::string yaml_dump(const Json& value, const YamlDumpOptions& opts) {
  std::string out;
  emit(out, value, 0, opts.sort_keys);
  return out;
}

}  // namespace zandrel
