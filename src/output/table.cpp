/*
 * Holds tabular text and renders it as a framed terminal table, as one block per record, or as
 * HTML, JSON or YAML. A Table stores every cell as an offset and length into one of two text
 * buffers, with row_starts_ marking where each row begins in cells_. fill_table picks columns from
 * a FieldsMap against the first entity, then turns each entity into one row. render_table_to
 * escapes unprintable text, measures the columns and narrows them with fit_columns, switching to
 * render_records when they still do not fit. Output goes to a TextSink as it is made, in pieces of
 * up to 64 KiB gathered by Chunks, and print_table chooses the format from its output string.
 */
#include "output/table.hpp"

#include <algorithm>
#include <numeric>

#include "output/console.hpp"
#include "utils/safe_text.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

size_t Table::row_size(size_t r) const {
  // A row ends where the next one starts, and the last row ends at the end of cells_; a row may
  // hold fewer cells than there are titles.
  size_t end = r + 1 < row_starts_.size() ? row_starts_[r + 1] : cells_.size();
  return end - row_starts_[r];
}

std::string_view Table::cell(size_t r, size_t c) const {
  // Missing cells read as empty. The kOwn bit in size means the text lives in own_ (added by
  // add_cell) rather than text_ (add_span); the bit is masked off to get the length.
  if (c >= row_size(r)) return {};
  const Cell& cell = cells_[row_starts_[r] + c];
  if (cell.size & kOwn) return std::string_view(own_).substr(cell.offset, cell.size & ~kOwn);
  return std::string_view(text_).substr(cell.offset, cell.size);
}

std::vector<std::string> Table::row(size_t r) const {
  std::vector<std::string> out;
  for (size_t c = 0; c < row_size(r); ++c) out.emplace_back(cell(r, c));
  return out;
}

std::vector<std::vector<std::string>> Table::rows() const {
  std::vector<std::vector<std::string>> out;
  for (size_t r = 0; r < row_count(); ++r) out.push_back(row(r));
  return out;
}

void Table::start_row() {
  // The cell count is capped at kOwn so row starts always fit the uint32_t they are stored in.
  if (cells_.size() >= kOwn) throw std::length_error("too many cells in a table");
  row_starts_.push_back(static_cast<uint32_t>(cells_.size()));
}

void Table::add_span(size_t offset, size_t size) {
  // A size must stay below kOwn so it never sets the flag bit; an offset only has to fit 32 bits.
  if (offset > UINT32_MAX || size >= kOwn) throw std::length_error("a table's text is too long");
  cells_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(size)});
}

void Table::add_cell(std::string_view text) {
  // The check runs before own_ grows, so a refused cell leaves the table unchanged.
  if (own_.size() + text.size() >= kOwn) throw std::length_error("a table's text is too long");
  cells_.push_back({static_cast<uint32_t>(own_.size()), static_cast<uint32_t>(text.size()) | kOwn});
  own_ += text;
}

void Table::add_row(const std::vector<std::string>& row) {
  start_row();
  for (const auto& c : row) add_cell(c);
}

Table get_table(std::vector<std::string> titles) {
  Table t;
  t.titles = std::move(titles);
  return t;
}

namespace {

std::string literal(const Json& v) {
  // Inside lists and maps, strings are quoted, so a list holding one string reads differently from
  // the bare string.
  if (v.is_string()) return quoted_literal(v.get_ref<const std::string&>());
  return cell_text(v);
}

}  // namespace

std::string cell_text(const Json& v) {
  switch (v.type()) {
    // null, true and false are spelled None, True and False; floats go through float_repr, and
    // binary values that is_big_integer accepts are shown as their digits.
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.dump();
    case Json::value_t::number_float: return float_repr(v.get<double>());
    case Json::value_t::binary:
      if (is_big_integer(v)) return big_integer_digits(v);
      return v.dump();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += literal(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += quoted_literal(it.key()) + ": " + literal(it.value());
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

TableColumns choose_columns(const Json* first, const FieldsMap& fields_map,
                            const std::optional<std::vector<std::string>>& fields) {
  std::vector<const std::pair<std::string, FieldSource>*> columns;
  // With a first entity, a plain key column is dropped when that entity lacks its key; with no
  // entities, every column stays.
  for (const auto& col : fields_map) {
    // Optional and function columns are always shown.
    if (first && std::holds_alternative<std::string>(col.second)) {
      const auto& key = std::get<std::string>(col.second);
      if (!first->is_object() || !first->contains(key)) continue;
    }
    columns.push_back(&col);
  }
  // A fields entry keeps a column when it matches the column's title or its key, ignoring case;
  // columns stay in fields_map order, whatever order fields has.
  if (fields) {
    std::vector<const std::pair<std::string, FieldSource>*> kept;
    for (auto* col : columns) {
      bool wanted = false;
      for (const auto& f : *fields) {
        if (iequals(f, col->first)) wanted = true;
        if (std::holds_alternative<std::string>(col->second) && iequals(f, std::get<std::string>(col->second))) wanted = true;
      }
      if (wanted) kept.push_back(col);
    }
    columns = std::move(kept);
  }
  TableColumns out;
  out.columns = std::move(columns);
  for (auto* col : out.columns) {
    out.titles.push_back(col->first);
    // Lower-cased once, not per cell.
    if (const auto* key = std::get_if<std::string>(&col->second)) out.keys.push_back(to_lower(*key));
    else if (const auto* opt = std::get_if<OptionalField>(&col->second)) out.keys.push_back(opt->key);
    else out.keys.emplace_back();
  }
  return out;
}

void TableColumns::add_row(Table& table, const Json& entity) const {
  table.start_row();
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto* col = columns[c];
    if (const auto* fn = std::get_if<FieldFn>(&col->second)) {
      table.add_cell((*fn)(entity));
      continue;
    }
    // A cell is empty when the entity is not an object, lacks the key, or holds null in an
    // optional column; a null in a plain key column is shown as None.
    auto it = entity.is_object() ? entity.find(keys[c]) : entity.end();
    bool optional = std::holds_alternative<OptionalField>(col->second);
    if (!entity.is_object() || it == entity.end() || (optional && it->is_null())) table.add_cell("");
    else if (it->is_string()) table.add_cell(it->get_ref<const std::string&>());
    else table.add_cell(cell_text(*it));
  }
}

Table fill_table(const Json& entities, const FieldsMap& fields_map, const std::optional<std::vector<std::string>>& fields) {
  // Columns are chosen from the first entity only, so later entities that lack a chosen key get
  // empty cells.
  const Json* first = (entities.is_array() && !entities.empty()) ? &entities[0] : nullptr;
  TableColumns columns = choose_columns(first, fields_map, fields);
  Table table;
  table.titles = columns.titles;
  // A non-array still yields a table with titles and no rows.
  if (!entities.is_array()) return table;
  for (const auto& entity : entities) columns.add_row(table, entity);
  return table;
}

namespace {

// Splits text into lines of at most `width` columns, breaking at blanks
// where possible and inside words where not.
std::vector<std::string> wrap_cell(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  // Single-line text that fits is returned as it stands.
  if (text.find('\n') == std::string_view::npos && display_width(text) <= width) {
    lines.emplace_back(text);
    return lines;
  }
  for (const auto& para : split(std::string(text), '\n')) {
    if (display_width(para) <= width) {
      lines.push_back(para);
      continue;
    }
    std::string line;
    size_t line_w = 0;
    size_t i = 0;
    while (i < para.size()) {
      // Next word (with its trailing blanks as a separator).
      size_t j = i;
      while (j < para.size() && para[j] != ' ') ++j;
      std::string word = para.substr(i, j - i);
      size_t k = j;
      while (k < para.size() && para[k] == ' ') ++k;
      size_t ww = display_width(word);
      // Runs of blanks between words collapse to one, and no line starts with a blank.
      if (line_w > 0 && line_w + 1 + ww <= width) {
        line += " " + word;
        line_w += 1 + ww;
      } else if (ww <= width) {
        // The word fits on a fresh line: the current line, if any, is closed first.
        if (line_w > 0) lines.push_back(line);
        line = word;
        line_w = ww;
      } else {
        if (line_w > 0) {
          lines.push_back(line);
          line.clear();
          line_w = 0;
        }
        // Hard-break a word wider than the column.
        for (size_t p = 0; p < word.size();) {
          size_t q = p;
          char32_t cp = utf8_next(word, q);
          size_t cw = codepoint_width(cp);
          // A line is closed only when it already holds something, so a code point wider than
          // width still lands on its own line; at width 4, "abcdefghij" gives "abcd" and "efgh",
          // and "ij" stays open for following words.
          if (line_w + cw > width && line_w > 0) {
            lines.push_back(line);
            line.clear();
            line_w = 0;
          }
          line += word.substr(p, q - p);
          line_w += cw;
          p = q;
        }
      }
      i = k;
    }
    // The paragraph's last line is pushed even when it holds nothing.
    lines.push_back(line);
  }
  // At least one line is returned, so an empty cell still takes one row line.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

size_t natural_width(std::string_view text) {
  // The widest of the cell's lines, since line breaks in a cell are kept when it is wrapped.
  size_t w = 0;
  while (true) {
    size_t end = text.find('\n');
    w = std::max(w, display_width(text.substr(0, end)));
    if (end == std::string_view::npos) return w;
    text.remove_prefix(end + 1);
  }
}

std::string pad(const std::string& s, size_t width) {
  size_t w = display_width(s);
  // Text already at or past width is returned unpadded.
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

namespace {

// Columns of the longest run of text without a blank or line break: what a
// cell needs so that no word of it is broken.
size_t longest_word(std::string_view text) {
  size_t best = 0;
  while (!text.empty()) {
    size_t end = text.find_first_of(" \n");
    best = std::max(best, display_width(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return best;
}

// A column whose cells never hold a blank carries identifiers (UUIDs,
// names, states): it is never narrowed below its widest cell.
bool holds_identifiers(const Table& table, size_t c) {
  // A column with no rows counts as identifiers.
  for (size_t r = 0; r < table.row_count(); ++r)
    if (table.cell(r, c).find_first_of(" \n") != std::string_view::npos) return false;
  return true;
}

// Narrows the free-text columns, widest first, until the widths fit
// `avail`: first down to their longest word, then down to a few columns,
// breaking words. Identifier columns keep their widest cell (only their
// title may wrap). False when even that does not fit.
bool fit_columns(const Table& table, std::vector<size_t>& widths, size_t avail) {
  // A free-text column goes no narrower than 10 columns, or its title's longest word if that is
  // wider, unless it already is narrower.
  constexpr size_t kNarrowestText = 10;
  const size_t n = widths.size();
  std::vector<size_t> keep(n), least(n);
  for (size_t c = 0; c < n; ++c) {
    size_t title_word = longest_word(table.titles[c]);
    if (holds_identifiers(table, c)) {
      // cells starts at 1 so an empty column keeps one column; keep and least are capped by the
      // current width, so no column grows.
      size_t cells = 1;
      for (size_t r = 0; r < table.row_count(); ++r) cells = std::max(cells, display_width(table.cell(r, c)));
      keep[c] = least[c] = std::min(widths[c], std::max(cells, title_word));
    } else {
      size_t words = title_word;
      for (size_t r = 0; r < table.row_count(); ++r) words = std::max(words, longest_word(table.cell(r, c)));
      least[c] = std::min(widths[c], std::max(kNarrowestText, title_word));
      // keep is the width at which no word breaks; with natural width 40, longest word 12 and
      // title word 5, keep is 12 and least is 10.
      keep[c] = std::min(widths[c], std::max(words, least[c]));
    }
  }
  auto total = [&] { return std::accumulate(widths.begin(), widths.end(), size_t{0}); };
  // Two passes: the first narrows columns only down to keep, and only if the table still overflows
  // does the second go down to least.
  for (const auto* limit : {&keep, &least}) {
    while (total() > avail) {
      size_t widest = n;
      for (size_t c = 0; c < n; ++c)
        if (widths[c] > (*limit)[c] && (widest == n || widths[c] > widths[widest])) widest = c;
      // No column can shrink further: this pass gives up.
      if (widest == n) break;
      --widths[widest];
    }
  }
  return total() <= avail;
}

// A table too wide for the terminal, one record per block: a numbered rule,
// then each title with its value beside it, or below it, indented, when the
// value's words would not fit beside it.
void render_records(const Table& table, size_t width, bool bold_titles, const TextSink& sink) {
  size_t label = 0;
  for (const auto& t : table.titles) label = std::max(label, display_width(t));
  // beside is the room for a value after the longest title and two blanks; width 80 with a
  // 12-column title gives 66.
  const size_t beside = width > label + 2 ? width - label - 2 : 0;
  const size_t below = width > 2 ? width - 2 : 1;
  auto title = [&](const std::string& t) { return bold_titles ? "\x1b[1m" + t + "\x1b[0m" : t; };
  std::string out;
  for (size_t r = 0; r < table.row_count(); ++r) {
    std::string head = "── " + std::to_string(r + 1) + " ";
    size_t used = display_width(head);
    // out is reset for each record and handed to the sink once per record, so only one record's
    // text is built at a time.
    out = (r ? "\n" : "") + head + repeat("─", width > used ? width - used : 0) + "\n";
    for (size_t c = 0; c < table.titles.size(); ++c) {
      std::string_view value = table.cell(r, c);
      const std::string& t = table.titles[c];
      // A value goes beside its title only when there are at least 10 columns there and none of
      // its words would break; otherwise the title stands alone and the value follows indented by
      // two.
      if (beside >= 10 && longest_word(value) <= beside) {
        auto lines = wrap_cell(value, beside);
        for (size_t i = 0; i < lines.size(); ++i) {
          if (lines[i].empty()) {
            // An empty line gets no padding; on the first line it still carries the title.
            out += (i ? "" : title(t)) + "\n";
            continue;
          }
          // The first line pads the title out to the value column, and later lines are indented to
          // the same column.
          out += i ? std::string(label + 2, ' ') : title(t) + std::string(label - display_width(t) + 2, ' ');
          out += lines[i] + "\n";
        }
      } else {
        out += title(t) + "\n";
        for (const auto& line : wrap_cell(value, below)) out += "  " + line + "\n";
      }
    }
    sink(out);
  }
}

}  // namespace

namespace {

// Collects text and hands it on in large pieces, so that long tables are
// written as they are made instead of as one string.
class Chunks {
public:
  explicit Chunks(const TextSink& sink) : sink_(sink) {}
  ~Chunks() { flush(); }
  Chunks& operator+=(std::string_view s) {
    buf_ += s;
    // The buffer is handed on once it reaches 1 << 16 bytes (64 KiB); the destructor sends the
    // rest, so the sink has everything only after the Chunks is destroyed.
    if (buf_.size() >= 1 << 16) flush();
    return *this;
  }
  void flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

private:
  // Held by reference: the sink must outlive the Chunks.
  const TextSink& sink_;
  std::string buf_;
};

}  // namespace

std::string render_table(const Table& table, int width, bool bold_header) {
  std::string out;
  render_table_to(table, width, bold_header, [&](std::string_view s) { out += s; });
  return out;
}

void render_table_to(const Table& shown_table, int width, bool bold_header, const TextSink& sink) {
  // Cells hold server text: control sequences are shown, not obeyed.
  Table escaped;
  // The table is copied, with escaping, only when some title or cell is not printable; otherwise
  // the caller's table is rendered directly.
  bool unsafe = false;
  for (const auto& t : shown_table.titles) unsafe = unsafe || !is_printable(t, true);
  for (size_t r = 0; r < shown_table.row_count() && !unsafe; ++r)
    for (size_t c = 0; c < shown_table.row_size(r); ++c) unsafe = unsafe || !is_printable(shown_table.cell(r, c), true);
  if (unsafe) {
    for (const auto& t : shown_table.titles) escaped.titles.push_back(printable(t, true));
    for (size_t r = 0; r < shown_table.row_count(); ++r) {
      escaped.start_row();
      for (size_t c = 0; c < shown_table.row_size(r); ++c) escaped.add_cell(printable(shown_table.cell(r, c), true));
    }
  }
  const Table& table = unsafe ? escaped : shown_table;
  size_t n = table.titles.size();
  if (n == 0) return;
  std::vector<size_t> widths(n, 0);
  for (size_t c = 0; c < n; ++c) {
    widths[c] = natural_width(table.titles[c]);
    for (size_t r = 0; r < table.row_count(); ++r) widths[c] = std::max(widths[c], natural_width(table.cell(r, c)));
    // An empty column still gets one column of width.
    widths[c] = std::max<size_t>(widths[c], 1);
  }
  // Each column costs its width plus " │ " framing.
  size_t frame = 3 * n + 1;
  // Three columns on an 80-wide terminal give frame 10 and avail 70; when width cannot give every
  // column at least one, avail falls to n.
  size_t avail = width > static_cast<int>(frame + n) ? static_cast<size_t>(width) - frame : n;
  // fit_columns runs only when the natural widths overflow; when it fails and there are rows, the
  // record view is used instead.
  if (std::accumulate(widths.begin(), widths.end(), size_t{0}) > avail && !fit_columns(table, widths, avail)) {
    if (!table.empty()) {
      // A width below 1 is raised to 1.
      render_records(table, static_cast<size_t>(std::max(width, 1)), bold_header, sink);
      return;
    }
    // Titles alone: squeezed as far as they go.
    while (std::accumulate(widths.begin(), widths.end(), size_t{0}) > avail) {
      auto widest = std::max_element(widths.begin(), widths.end());
      if (*widest <= 1) break;
      --*widest;
    }
  }
  auto border = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
    std::string s(left);
    for (size_t c = 0; c < n; ++c) {
      // widths[c] + 2 covers the blank on each side of the cell text.
      s += repeat(fill, widths[c] + 2);
      s += c + 1 < n ? mid : right;
    }
    return s + "\n";
  };
  // Each table row takes as many lines as its tallest wrapped cell, and shorter cells are filled
  // with blank lines.
  auto emit_row = [&](const auto& cell, std::string_view bar, bool bold) {
    std::vector<std::vector<std::string>> wrapped(n);
    size_t height = 1;
    for (size_t c = 0; c < n; ++c) {
      wrapped[c] = wrap_cell(cell(c), widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::string s;
    for (size_t line = 0; line < height; ++line) {
      s += bar;
      for (size_t c = 0; c < n; ++c) {
        std::string text = line < wrapped[c].size() ? wrapped[c][line] : std::string();
        std::string padded = pad(text, widths[c]);
        // The bold sequence encloses the padding too; blank filler lines stay unstyled.
        if (bold && !text.empty()) padded = "\x1b[1m" + padded + "\x1b[0m";
        s += " " + padded + " ";
        s += bar;
      }
      s += "\n";
    }
    return s;
  };
  Chunks out(sink);
  out += border("┏", "━", "┳", "┓");
  out += emit_row([&](size_t c) { return std::string_view(table.titles[c]); }, "┃", bold_header);
  // With no rows, the header is closed by a heavy bottom border and there is no body.
  if (table.empty()) {
    out += border("┗", "━", "┻", "┛");
    return;
  }
  // A heavy-to-light separator, since the header uses heavy bars and the body light ones.
  out += border("┡", "━", "╇", "┩");
  for (size_t r = 0; r < table.row_count(); ++r)
    out += emit_row([&](size_t c) { return table.cell(r, c); }, "│", false);
  out += border("└", "─", "┴", "┘");
}

namespace {

// The terminal table inside a complete HTML document, escaped and handed
// on as it is rendered.
void html_to(const Table& table, int width, const TextSink& sink) {
  sink("<!DOCTYPE html>\n"
       "<html>\n"
       "<head>\n"
       "<meta charset=\"UTF-8\">\n"
       "<style>\n"
       "body { color: #000000; background-color: #ffffff; }\n"
       "</style>\n"
       "</head>\n"
       "<body>\n"
       "    <pre style=\"font-family:Menlo,'DejaVu Sans Mono',consolas,'Courier New',monospace\"><code "
       "style=\"font-family:inherit\">");
  std::string esc;
  // Each piece is escaped as it arrives, reusing esc; bold is off here, so no terminal sequences
  // reach the HTML.
  render_table_to(table, width, false, [&](std::string_view text) {
    esc.clear();
    for (char c : text) {
      switch (c) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '"': esc += "&quot;"; break;
        default: esc += c;
      }
    }
    sink(esc);
  });
  sink("</code></pre>\n"
       "</body>\n"
       "</html>\n");
}

}  // namespace

std::string table_to_html(const Table& table, int width) {
  std::string out;
  html_to(table, width, [&](std::string_view s) { out += s; });
  return out;
}

Json table_to_records(const Table& table) {
  Json arr = Json::array();
  for (size_t r = 0; r < table.row_count(); ++r) {
    Json obj = Json::object();
    // Keys are lower-cased titles; when two titles lower-case alike, the later column overwrites
    // the earlier one in each object.
    for (size_t c = 0; c < table.titles.size(); ++c) obj[to_lower(table.titles[c])] = std::string(table.cell(r, c));
    arr.push_back(std::move(obj));
  }
  return arr;
}

namespace {

// A cell as a JSON string: printable ASCII as it stands, anything else
// escaped by the JSON library.
void append_json_string(Chunks& out, std::string_view cell) {
  // A quote, a backslash or any byte outside printable ASCII sends the whole cell to the library;
  // where char is signed, bytes above 0x7f compare below 0x20 and take that path too.
  for (char c : cell)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += Json(std::string(cell)).dump();
      return;
    }
  out += "\"";
  out += cell;
  out += "\"";
}

// The records' keys, each as `quote` writes it; nothing when the records
// cannot be written row by row (no rows, no columns, or colliding keys,
// where the document decides what is kept).
template <typename Quote>
std::optional<std::vector<std::string>> record_keys(const Table& table, Quote quote) {
  std::vector<std::string> keys;
  for (const auto& t : table.titles) keys.push_back(to_lower(t));
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // Duplicates are found by sorting a copy and looking for equal neighbours: "Name" and "NAME"
  // both become "name", and the caller falls back to building the whole document.
  if (table.empty() || keys.empty() || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return std::nullopt;
  for (auto& k : keys) k = quote(k);
  return keys;
}

// The text of table_to_records(table).dump(2), written straight from the
// rows: large lists are printed without building a second document.
void records_json(const Table& table, const TextSink& sink) {
  auto quoted = record_keys(table, [](const std::string& k) { return Json(k).dump(); });
  if (!quoted) {
    // Fallback: the document is built and dumped whole.
    sink(table_to_records(table).dump(2));
    return;
  }
  const auto& keys = *quoted;
  Chunks out(sink);
  out += "[\n";
  for (size_t r = 0; r < table.row_count(); ++r) {
    out += "  {\n";
    for (size_t c = 0; c < keys.size(); ++c) {
      out += "    ";
      out += keys[c];
      out += ": ";
      append_json_string(out, table.cell(r, c));
      // Commas go only between entries, matching the layout of dump(2).
      out += c + 1 < keys.size() ? ",\n" : "\n";
    }
    out += r + 1 < table.row_count() ? "  },\n" : "  }\n";
  }
  out += "]";
}

// The text of yaml_dump(table_to_records(table)), written the same way.
void records_yaml(const Table& table, const TextSink& sink) {
  auto quoted = record_keys(table, [](const std::string& k) { return yaml_string_scalar(k) + ": "; });
  if (!quoted) {
    sink(yaml_dump(table_to_records(table)));
    return;
  }
  const auto& keys = *quoted;
  Chunks out(sink);
  for (size_t r = 0; r < table.row_count(); ++r) {
    for (size_t c = 0; c < keys.size(); ++c) {
      // Each record opens with "  - " and its later keys line up under the first; each key already
      // ends with ": ".
      out += c == 0 ? "  - " : "    ";
      out += keys[c];
      out += yaml_string_scalar(table.cell(r, c));
      out += "\n";
    }
  }
}

}  // namespace

void print_table(const Io& io, const Table& table, const std::string& output, const std::optional<std::string>& msg,
                 Color fg) {
  std::string fmt = to_lower(output);
  // Text is written with fwrite as pieces come, and check_output runs once, at the end.
  auto write = [&](std::string_view text) { std::fwrite(text.data(), 1, text.size(), io.out); };
  if (fmt == "json") {
    records_json(table, write);
    // records_json stops at the closing bracket, so the line break is added here.
    write("\n");
  } else if (fmt == "yaml") {
    records_yaml(table, write);
  } else if (fmt == "html") {
    html_to(table, io.table_width, write);
  } else {
    // The message is printed only for table or text; any other unknown format still renders as a
    // table, without it.
    if ((fmt == "table" || fmt == "text") && msg) secho(io, *msg, fg);
    // io.out_color also switches the bold header.
    render_table_to(table, io.table_width, io.out_color, write);
  }
  check_output(io.out, true);
}

void show_data(const Io& io, const Json& data, const std::string& output) {
  // Each top-level key of an object becomes one row holding its value's cell_text; a non-object
  // gives the titles only.
  Table table = get_table({SHOW_FIELDS.first, SHOW_FIELDS.second});
  if (data.is_object())
    for (auto it = data.begin(); it != data.end(); ++it) table.add_row({it.key(), cell_text(it.value())});
  print_table(io, table, output);
}

void print_table(const Table& table, const std::string& output, const std::optional<std::string>& msg, Color fg) {
  print_table(Io::standard(), table, output, msg, fg);
}

void show_data(const Json& data, const std::string& output) { show_data(Io::standard(), data, output); }

}  // namespace zandrel
