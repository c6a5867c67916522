#include "utils/yaml_block.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "utils/errors.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace {

// Thrown when the text leaves the supported shape; never escapes this file.
struct Unsupported {};

[[noreturn]] void unsupported() { throw Unsupported{}; }

// Accepts printable ASCII and the code points every YAML reader takes as
// ordinary content; anything else (tabs, carriage returns, controls, the
// byte-order mark, Unicode line breaks, bad UTF-8) goes to the full reader.
void check_characters(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7f) unsupported();
      ++p;
      continue;
    }
    unsigned cp;
    int n;
    if (c >= 0xc2 && c <= 0xdf) cp = c & 0x1f, n = 1;
    else if (c >= 0xe0 && c <= 0xef) cp = c & 0x0f, n = 2;
    else if (c >= 0xf0 && c <= 0xf4) cp = c & 0x07, n = 3;
    else unsupported();
    if (end - p <= n) unsupported();
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) unsupported();
      cp = cp << 6 | (p[i] & 0x3f);
    }
    bool shortest = n == 1 || (n == 2 && cp >= 0x800) || (n == 3 && cp >= 0x10000);
    bool ordinary = (cp >= 0xa0 && cp <= 0xd7ff) || (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
    if (!shortest || !ordinary || cp == 0xfeff || cp == 0x2028 || cp == 0x2029) unsupported();
    p += n + 1;
  }
}

struct Line {
  std::size_t indent;
  std::string_view text;  // without the indentation and trailing blanks
};

bool is_entry(std::string_view t) { return t == "-" || t.starts_with("- "); }

// A one-line plain scalar that reads the same everywhere: no comment sign, no
// leading indicator, no value indicator inside.
bool plain_ok(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view never_first = ",[]{}#&*!|>'\"%@`";
  if (never_first.find(s[0]) != std::string_view::npos) return false;
  if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (s.size() == 1 || s[1] == ' ')) return false;
  return s.find('#') == std::string_view::npos && s.find(": ") == std::string_view::npos && s.back() != ':';
}

// The quoted scalar that starts `t`; sets `used` to its length with quotes.
std::string quoted(std::string_view t, std::size_t& used) {
  char q = t[0];
  std::string out;
  for (std::size_t i = 1; i < t.size(); ++i) {
    char c = t[i];
    if (c == q) {
      if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      used = i + 1;
      return out;
    }
    if (q == '"' && c == '\\') unsupported();
    out += c;
  }
  unsupported();  // continues on the next line
}

class BlockReader {
public:
  explicit BlockReader(std::vector<Line> lines) : lines_(std::move(lines)) {}

  Json read() {
    Json v = block(0);
    if (pos_ != lines_.size()) unsupported();
    return v;
  }

private:
  struct Key {
    std::string name;
    std::string_view value;
  };

  // "key: value" or "key:" (plain or quoted key); nothing for a line that
  // holds no key.
  static std::optional<Key> split_key(std::string_view t) {
    Key k;
    std::size_t after;
    if (t[0] == '\'' || t[0] == '"') {
      k.name = quoted(t, after);
      while (after < t.size() && t[after] == ' ') ++after;
      if (after == t.size()) return std::nullopt;
      if (t[after] != ':' || (after + 1 < t.size() && t[after + 1] != ' ')) unsupported();
      ++after;
    } else {
      std::size_t i = 0;
      while (true) {
        i = t.find(':', i);
        if (i == std::string_view::npos) return std::nullopt;
        if (i + 1 == t.size() || t[i + 1] == ' ') break;
        ++i;
      }
      std::string_view name = t.substr(0, i);
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      // Long keys are refused by the full reader with its own message.
      if (!plain_ok(name) || name.size() > 1000 || name == "<<") unsupported();
      bool null = name == "~" || name == "null" || name == "Null" || name == "NULL";
      k.name = null ? std::string("null") : std::string(name);
      after = i + 1;
    }
    while (after < t.size() && t[after] == ' ') ++after;
    k.value = t.substr(after);
    return k;
  }

  static Json resolve(std::string_view plain) {
    // Words that cannot be null, booleans or numbers need no closer look.
    static constexpr std::string_view special_first = "yYnNtTfFoO~";
    char c = plain.empty() ? '\0' : plain[0];
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) &&
        (special_first.find(c) == std::string_view::npos || plain.size() > 5))
      return Json(std::string(plain));
    try {
      return yaml_resolve_plain(plain);
    } catch (const ValueError&) {
      unsupported();  // the full reader says where
    }
  }

  static Json scalar(std::string_view v) {
    if (v.empty()) return resolve(v);
    if (v[0] == '\'' || v[0] == '"') {
      std::size_t used = 0;
      std::string s = quoted(v, used);
      if (used != v.size()) unsupported();
      return Json(std::move(s));
    }
    if (v == "{}") return Json::object();
    if (v == "[]") return Json::array();
    if (!plain_ok(v)) unsupported();
    return resolve(v);
  }

  void check_depth(std::size_t depth) {
    if (depth > 32) unsupported();
  }

  // The node whose first line is lines_[pos_].
  Json block(std::size_t depth) {
    check_depth(depth);
    const Line& l = lines_[pos_];
    if (is_entry(l.text)) return sequence(l.indent, depth);
    if (split_key(l.text)) return mapping(l.indent, depth);
    unsupported();  // a scalar on lines of its own
  }

  // Whatever follows "key:" or "-" with nothing after it on the line.
  Json value_below(std::size_t indent, bool entries_may_align, std::size_t depth) {
    if (pos_ < lines_.size()) {
      const Line& next = lines_[pos_];
      if (next.indent > indent) return block(depth + 1);
      if (entries_may_align && next.indent == indent && is_entry(next.text)) return sequence(indent, depth + 1);
    }
    return resolve("");
  }

  Json mapping(std::size_t indent, std::size_t depth) {
    check_depth(depth);
    // Gathered with movable keys, so that growing never copies them.
    std::vector<std::pair<std::string, Json>> items;
    std::unordered_map<std::string, std::size_t> index;  // once a mapping is large
    while (pos_ < lines_.size()) {
      const Line& l = lines_[pos_];
      if (l.indent < indent) break;
      if (l.indent > indent || is_entry(l.text)) unsupported();
      std::optional<Key> k = split_key(l.text);
      if (!k) unsupported();
      ++pos_;
      Json v = k->value.empty() ? value_below(indent, true, depth) : scalar(k->value);
      // A repeated key replaces the earlier value where it stood.
      std::size_t at = items.size();
      if (index.empty()) {
        for (std::size_t i = 0; i < items.size(); ++i)
          if (items[i].first == k->name) at = i;
      } else if (auto it = index.find(k->name); it != index.end()) {
        at = it->second;
      }
      if (at < items.size()) {
        items[at].second = std::move(v);
        continue;
      }
      if (!index.empty()) index.emplace(k->name, items.size());
      items.emplace_back(std::move(k->name), std::move(v));
      if (items.size() == 16)
        for (std::size_t i = 0; i < items.size(); ++i) index.emplace(items[i].first, i);
    }
    Json obj = Json::object();
    auto& out = obj.get_ref<Json::object_t&>();
    out.reserve(items.size());
    for (auto& kv : items) out.Container::emplace_back(std::move(kv.first), std::move(kv.second));
    return obj;
  }

  Json sequence(std::size_t indent, std::size_t depth) {
    check_depth(depth);
    Json arr = Json::array();
    auto& items = arr.get_ref<Json::array_t&>();
    while (pos_ < lines_.size()) {
      Line& l = lines_[pos_];
      if (l.indent < indent) break;
      if (l.indent > indent) unsupported();
      if (!is_entry(l.text)) break;
      std::string_view rest = l.text.substr(1);
      std::size_t blanks = 0;
      while (blanks < rest.size() && rest[blanks] == ' ') ++blanks;
      rest.remove_prefix(blanks);
      if (rest.empty()) {
        ++pos_;
        items.push_back(value_below(indent, false, depth));
        continue;
      }
      // "- key: value" and "- - item" open a node at the column after the dash.
      l = Line{indent + 1 + blanks, rest};
      if (is_entry(rest)) items.push_back(sequence(l.indent, depth + 1));
      else if (split_key(rest)) items.push_back(mapping(l.indent, depth + 1));
      else {
        ++pos_;
        items.push_back(scalar(rest));
      }
    }
    return arr;
  }

  std::vector<Line> lines_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Json> yaml_load_block(std::string_view text) {
  try {
    check_characters(text);
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view raw = text.substr(start, end - start);
      start = end + 1;
      std::size_t indent = 0;
      while (indent < raw.size() && raw[indent] == ' ') ++indent;
      std::string_view t = raw.substr(indent);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      if (t.empty() || t[0] == '#') continue;
      // Directives and document markers.
      if (indent == 0 && (t[0] == '%' || t.starts_with("---") || t.starts_with("..."))) return std::nullopt;
      lines.push_back({indent, t});
    }
    if (lines.empty()) return std::nullopt;
    return BlockReader(std::move(lines)).read();
  } catch (const Unsupported&) {
    return std::nullopt;
  }
}

}  // namespace zandrel
