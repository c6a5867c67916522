#include "output/list_table.hpp"

#include "utils/json_read.hpp"

namespace zandrel {

namespace {

struct Unreadable {};

class ListReader {
public:
  explicit ListReader(std::string_view text) : s_(text) {}

  Table read(const FieldsMap& fields_map, const std::optional<std::vector<std::string>>& fields) {
    expect('[');
    blanks();
    Table table;
    if (peek() == ']') {
      ++i_;
      finish();
      table.titles = choose_columns(nullptr, fields_map, fields).titles;
      return table;
    }
    // One record object reused: its storage is kept from row to row.
    Json record = Json::object();
    record.get_ref<Json::object_t&>().reserve(16);
    std::optional<TableColumns> columns;
    while (true) {
      read_record(record);
      if (!columns) {
        columns = choose_columns(&record, fields_map, fields);
        table.titles = columns->titles;
      }
      table.add_row(columns->row(record));
      blanks();
      char c = peek();
      ++i_;
      if (c == ']') break;
      if (c != ',') throw Unreadable{};
    }
    finish();
    return table;
  }

private:
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  char peek() const {
    if (i_ >= s_.size()) throw Unreadable{};
    return s_[i_];
  }
  void expect(char c) {
    blanks();
    if (peek() != c) throw Unreadable{};
    ++i_;
  }
  void finish() {
    blanks();
    if (i_ != s_.size()) throw Unreadable{};
  }

  // A string at i_; plain ASCII text is taken as it stands, anything with
  // escapes or other bytes is decoded (and checked) by the JSON library.
  std::string text() {
    std::size_t start = i_++;
    bool plain = true;
    while (true) {
      if (i_ >= s_.size()) throw Unreadable{};
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) throw Unreadable{};
      if (c == '\\') {
        plain = false;
        i_ += 2;
        continue;
      }
      if (c >= 0x80) plain = false;
      ++i_;
    }
    ++i_;
    if (plain) return std::string(s_.substr(start + 1, i_ - start - 2));
    return Json::parse(s_.substr(start, i_ - start)).get<std::string>();
  }

  // A list or mapping inside a record, handed whole to the JSON reader
  // (which refuses deep nesting as it would in the whole answer).
  Json nested() {
    std::size_t start = i_, depth = 0, deepest = 0;
    bool in_string = false;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (in_string) {
        if (c == '\\') ++i_;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        deepest = std::max(deepest, ++depth);
      } else if (c == ']' || c == '}') {
        if (--depth == 0) break;
      }
    }
    if (i_ >= s_.size() || deepest + 2 > kMaxNesting) throw Unreadable{};
    ++i_;
    return Json::parse(s_.substr(start, i_ - start));
  }

  Json number() {
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      ++i_;
    std::string_view n = s_.substr(start, i_ - start);
    bool neg = !n.empty() && n[0] == '-';
    std::string_view digits = n.substr(neg ? 1 : 0);
    // Short integers as the JSON library keeps them (unsigned unless
    // negative); everything else goes through it.
    bool simple = !digits.empty() && digits.size() <= 18 && (digits[0] != '0' || digits.size() == 1) &&
                  digits.find_first_not_of("0123456789") == std::string_view::npos && !(neg && digits == "0");
    if (!simple) return Json::parse(n);
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (neg) return Json(-static_cast<std::int64_t>(v));
    return Json(v);
  }

  void word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) throw Unreadable{};
    i_ += w.size();
  }

  Json value() {
    blanks();
    char c = peek();
    if (c == '"') return Json(text());
    if (c == '{' || c == '[') return nested();
    if (c == 't') return word("true"), Json(true);
    if (c == 'f') return word("false"), Json(false);
    if (c == 'n') return word("null"), Json(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    throw Unreadable{};
  }

  void read_record(Json& record) {
    auto& items = record.get_ref<Json::object_t&>();
    items.clear();
    expect('{');
    blanks();
    if (peek() == '}') {
      ++i_;
      return;
    }
    while (true) {
      blanks();
      if (peek() != '"') throw Unreadable{};
      std::string key = text();
      expect(':');
      Json v = value();
      // A repeated key keeps its first place and its last value.
      record[key] = std::move(v);
      blanks();
      char c = peek();
      ++i_;
      if (c == '}') return;
      if (c != ',') throw Unreadable{};
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<Table> table_from_json_text(std::string_view text, const FieldsMap& fields_map,
                                          const std::optional<std::vector<std::string>>& fields) {
  try {
    return ListReader(text).read(fields_map, fields);
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace zandrel
