#include "output/list_table.hpp"

#include <algorithm>

#include "utils/json_read.hpp"

namespace zandrel {

namespace {

struct Unreadable {};

// Where a value is in the text and what it is; the cell is made from it
// only once the record is complete (a repeated key keeps its last value).
struct Value {
  enum Kind : unsigned char { Missing, Plain, Escaped, Integer, Number, True, False, Null, Nested };
  Kind kind = Missing;
  std::size_t begin = 0, end = 0;  // a plain string's text without its quotes
};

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
    // The first record as a whole decides the columns; then it is read
    // again like every other.
    std::size_t first = i_;
    Json record = Json::object();
    record.get_ref<Json::object_t&>().reserve(16);
    read_record(record);
    columns_ = choose_columns(&record, fields_map, fields);
    table.titles = columns_.titles;
    for (const auto* col : columns_.columns) {
      kinds_.push_back(col->second.index());
      functions_ = functions_ || std::holds_alternative<FieldFn>(col->second);
    }
    slots_.resize(kinds_.size());
    i_ = first;
    while (true) {
      read_row(table, record);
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
  // The index of each kind in FieldSource.
  static constexpr std::size_t kKey = 0, kFunction = 1, kOptional = 2;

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
  std::string_view span(const Value& v) const { return s_.substr(v.begin, v.end - v.begin); }
  // Lets the JSON library refuse a value it would not read (by throwing).
  static void check(std::string_view text) {
    const Json value = Json::parse(text);
    (void)value;
  }

  // A string at i_. Plain ASCII text is taken as it stands; other bytes are
  // checked by the JSON library, and text with escapes is decoded by it
  // when it is needed.
  Value string() {
    std::size_t start = i_++;
    bool ascii = true, escaped = false;
    while (true) {
      if (i_ >= s_.size()) throw Unreadable{};
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) throw Unreadable{};
      if (c == '\\') {
        escaped = true;
        i_ += 2;
        continue;
      }
      if (c >= 0x80) ascii = false;
      ++i_;
    }
    ++i_;
    if (escaped || !ascii) check(s_.substr(start, i_ - start));
    // Without escapes the decoded text is the text itself.
    if (!escaped) return {Value::Plain, start + 1, i_ - 1};
    return {Value::Escaped, start, i_};
  }

  // A list or mapping inside a record, checked whole by the JSON reader
  // (which refuses deep nesting as it would in the whole answer).
  Value nested() {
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
    check(s_.substr(start, i_ - start));
    return {Value::Nested, start, i_};
  }

  Value number() {
    std::size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      ++i_;
    std::string_view n = s_.substr(start, i_ - start);
    bool neg = !n.empty() && n[0] == '-';
    std::string_view digits = n.substr(neg ? 1 : 0);
    // Integers, of any length, are shown as they are written; everything
    // else as the JSON library reads it.
    bool simple = !digits.empty() && (digits[0] != '0' || digits.size() == 1) &&
                  digits.find_first_not_of("0123456789") == std::string_view::npos && !(neg && digits == "0");
    if (simple) return {Value::Integer, start, i_};
    check(n);
    return {Value::Number, start, i_};
  }

  void word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) throw Unreadable{};
    i_ += w.size();
  }

  Value value() {
    blanks();
    char c = peek();
    std::size_t start = i_;
    if (c == '"') return string();
    if (c == '{' || c == '[') return nested();
    if (c == 't') return word("true"), Value{Value::True, start, i_};
    if (c == 'f') return word("false"), Value{Value::False, start, i_};
    if (c == 'n') return word("null"), Value{Value::Null, start, i_};
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    throw Unreadable{};
  }

  // The value as the JSON library holds it, for function columns.
  Json json(const Value& v) const {
    switch (v.kind) {
      case Value::Plain: return Json(std::string(span(v)));
      case Value::True: return Json(true);
      case Value::False: return Json(false);
      case Value::Null: return Json(nullptr);
      case Value::Integer: {
        std::string_view n = span(v);
        bool neg = n[0] == '-';
        if (Json big; n.size() - neg > 18) {
          if (!try_parse_json(n, big)) throw Unreadable{};
          return big;
        }
        std::uint64_t u = 0;
        for (char c : n.substr(neg ? 1 : 0)) u = u * 10 + static_cast<std::uint64_t>(c - '0');
        // As the JSON library keeps them: unsigned unless negative.
        return neg ? Json(-static_cast<std::int64_t>(u)) : Json(u);
      }
      default: return parse_json(span(v));  // keeps integers beyond 64 bits
    }
  }

  // A key at i_: a view of the text, or of its decoded form.
  std::string_view key() {
    if (peek() != '"') throw Unreadable{};
    Value v = string();
    if (v.kind == Value::Plain) return span(v);
    key_ = Json::parse(span(v)).get<std::string>();
    return key_;
  }

  // A whole record into `record` (for the first one, which decides the
  // columns).
  void read_record(Json& record) {
    auto& items = record.get_ref<Json::object_t&>();
    items.clear();
    each_item([&](std::string_view k, const Value& v) {
      // A repeated key keeps its first place and its last value.
      record[std::string(k)] = json(v);
    });
  }

  template <typename F>
  void each_item(F&& item) {
    expect('{');
    blanks();
    if (peek() == '}') {
      ++i_;
      return;
    }
    while (true) {
      blanks();
      std::string_view k = key();
      expect(':');
      item(k, value());
      blanks();
      char c = peek();
      ++i_;
      if (c == '}') return;
      if (c != ',') throw Unreadable{};
    }
  }

  // One record as the next row: key columns from where their values are,
  // function columns from the record as a whole.
  void read_row(Table& table, Json& record) {
    if (functions_) record.get_ref<Json::object_t&>().clear();
    std::fill(slots_.begin(), slots_.end(), Value{});
    each_item([&](std::string_view k, const Value& v) {
      for (std::size_t c = 0; c < slots_.size(); ++c)
        if (kinds_[c] != kFunction && columns_.keys[c] == k) slots_[c] = v;
      if (functions_) record[std::string(k)] = json(v);
    });
    table.start_row();
    for (std::size_t c = 0; c < slots_.size(); ++c) {
      if (kinds_[c] == kFunction) {
        table.add_cell(std::get<FieldFn>(columns_.columns[c]->second)(record));
        continue;
      }
      const Value& v = slots_[c];
      switch (v.kind) {
        case Value::Missing: table.add_cell(""); break;
        case Value::Plain:
        case Value::Integer: table.add_span(v.begin, v.end - v.begin); break;
        case Value::True: table.add_cell("True"); break;
        case Value::False: table.add_cell("False"); break;
        case Value::Null: table.add_cell(kinds_[c] == kOptional ? "" : "None"); break;
        case Value::Escaped: table.add_cell(Json::parse(span(v)).get_ref<const std::string&>()); break;
        default: table.add_cell(cell_text(json(v)));
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  TableColumns columns_;
  std::vector<std::size_t> kinds_;
  bool functions_ = false;
  std::vector<Value> slots_;
  std::string key_;
};

}  // namespace

std::optional<Table> table_from_json_text(std::string& text, const FieldsMap& fields_map,
                                          const std::optional<std::vector<std::string>>& fields) {
  try {
    Table table = ListReader(text).read(fields_map, fields);
    table.keep_text(std::move(text));
    return table;
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace zandrel
