// Tables of platform records and their four output formats.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "output/console.hpp"
#include "output/io.hpp"
#include "utils/json.hpp"

namespace zandrel {

inline const std::vector<std::string> TABLE_FORMATS = {"json", "html", "table", "yaml"};
inline const std::string DEFAULT_TABLE_FORMAT = "table";
inline const std::pair<std::string, std::string> SHOW_FIELDS = {"Field", "Value"};

// A column's source: a key of the record, a key that may be missing (or
// null), or a function of the record.
using FieldFn = std::function<std::string(const Json&)>;
// The text of a key the record may lack: empty when it does or when the
// value is null. Unlike a plain key column it is always shown, and its key
// is matched as written.
struct OptionalField {
  std::string key;
};
using FieldSource = std::variant<std::string, FieldFn, OptionalField>;
using FieldsMap = std::vector<std::pair<std::string, FieldSource>>;

// Titles and rows of text. Cells are kept in one block of text each, not as
// a string apiece: a cell is either text of its own or a span of a text the
// table keeps (the answer a list was read from), so a long list costs
// little more than its answer.
class Table {
public:
  std::vector<std::string> titles;

  void add_row(const std::vector<std::string>& row);
  size_t row_count() const { return row_starts_.size(); }
  bool empty() const { return row_starts_.empty(); }
  size_t row_size(size_t r) const;
  // Empty beyond the row's end.
  std::string_view cell(size_t r, size_t c) const;
  std::vector<std::string> row(size_t r) const;
  std::vector<std::vector<std::string>> rows() const;

  // For readers that build rows from a text: the table keeps `text`, and
  // cells may then be spans of it.
  void keep_text(std::string text) { text_ = std::move(text); }
  void start_row();
  void add_span(size_t offset, size_t size);  // a span of the kept text
  void add_cell(std::string_view text);       // text of its own

private:
  // Offset and size; the top bit of the size marks text of the cell's own.
  struct Cell {
    uint32_t offset;
    uint32_t size;
  };
  static constexpr uint32_t kOwn = uint32_t(1) << 31;
  std::string text_;
  std::string own_;
  std::vector<Cell> cells_;
  std::vector<uint32_t> row_starts_;
};

Table get_table(std::vector<std::string> titles);

// The text of a value in a cell: strings unchanged, null "None", booleans
// "True"/"False", floats in shortest round-trip form, lists and maps in their
// bracketed literal form.
std::string cell_text(const Json& value);

// The columns of a list: those of `fields_map` whose key the first record
// has (function columns always), narrowed by `fields` (titles or keys, in any
// case).
struct TableColumns {
  std::vector<const std::pair<std::string, FieldSource>*> columns;
  std::vector<std::string> titles;
  std::vector<std::string> keys;  // lower-cased record keys, "" for functions
  // The cells of one record, added to `table` as its next row.
  void add_row(Table& table, const Json& entity) const;
};
TableColumns choose_columns(const Json* first, const FieldsMap& fields_map,
                            const std::optional<std::vector<std::string>>& fields);

// Builds the table for a list of records; `fields` narrows the columns.
Table fill_table(const Json& entities, const FieldsMap& fields_map,
                 const std::optional<std::vector<std::string>>& fields = std::nullopt);

// Prints in "table" (or "text"), "json", "yaml" or "html"; `msg` is a heading
// printed before a terminal table, in colour `fg`.
void print_table(const Table& table, const std::string& output = DEFAULT_TABLE_FORMAT,
                 const std::optional<std::string>& msg = std::nullopt, Color fg = Color::None);

// One record as a Field/Value table.
void show_data(const Json& data, const std::string& output = DEFAULT_TABLE_FORMAT);

// The same on the streams of one run.
void print_table(const Io& io, const Table& table, const std::string& output = DEFAULT_TABLE_FORMAT,
                 const std::optional<std::string>& msg = std::nullopt, Color fg = Color::None);
void show_data(const Io& io, const Json& data, const std::string& output = DEFAULT_TABLE_FORMAT);

// The pieces print_table is made of, for callers that need the text.
std::string render_table(const Table& table, int width, bool bold_header);
// The same text handed to `sink` in pieces as it is made.
using TextSink = std::function<void(std::string_view)>;
void render_table_to(const Table& table, int width, bool bold_header, const TextSink& sink);
std::string table_to_html(const Table& table, int width);
Json table_to_records(const Table& table);

}  // namespace zandrel
