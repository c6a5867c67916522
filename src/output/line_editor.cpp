/*
 * Edits one line of input on a terminal. The text is held as a vector of UTF-8 glyphs, so each key
 * moves over or deletes a whole character. edit_line puts the input into raw mode, reads keys,
 * changes the glyph vector and the cursor index, and has a LineView redraw after each change.
 * LineView scrolls the text so the cursor stays within max_cells, and moves the cursor relative to
 * where the last draw left it. Without an interactive terminal, one plain line is read instead.
 */
#include "output/line_editor.hpp"

#include <vector>

#include "utils/errors.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

std::vector<std::string> glyphs_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    utf8_next(text, i);
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

int cells_of(const std::vector<std::string>& g, size_t from, size_t to) {
  int n = 0;
  for (size_t k = from; k < to; ++k) n += static_cast<int>(display_width(g[k]));
  return n;
}

// Draws the visible part of the line from where it starts on screen and
// tracks where the cursor stands, so each redraw is relative.
class LineView {
public:
  LineView(std::FILE* out, int max_cells) : out_(out), max_cells_(max_cells) {}

  void draw(const std::vector<std::string>& g, size_t cursor) {
    if (max_cells_ > 0) {
      if (cursor < first_) first_ = cursor;
      while (cells_of(g, first_, cursor) >= max_cells_ && first_ < cursor) ++first_;
    }
    std::string text;
    int width = 0;
    size_t k = first_;
    for (; k < g.size(); ++k) {
      int w = static_cast<int>(display_width(g[k]));
      if (max_cells_ > 0 && width + w > max_cells_) break;
      text += g[k];
      width += w;
    }
    // Spaces cover whatever is left of a longer earlier draw, as after a Backspace.
    int pad = shown_width_ > width ? shown_width_ - width : 0;
    int cursor_cells = cells_of(g, first_, cursor);
    // Moves back to where the line starts, rewrites the visible text and padding, then moves left
    // from the end to the cursor's cell.
    term::write(out_, term::cursor_left(shown_cursor_) + text + std::string(pad, ' ') +
                          term::cursor_left(width + pad - cursor_cells));
    shown_width_ = width;
    shown_cursor_ = cursor_cells;
  }

private:
  std::FILE* out_;
  int max_cells_;
  size_t first_ = 0;
  int shown_width_ = 0;
  int shown_cursor_ = 0;
};

std::string join_glyphs(const std::vector<std::string>& g) {
  std::string s;
  for (const auto& x : g) s += x;
  return s;
}

}  // namespace

std::string edit_line(const EditOptions& opts) {
  if (!term::interactive(opts.io)) {
    auto line = term::read_plain_line(opts.io.in);
    if (!line) throw Abort();
    // An empty answer keeps the initial text; the end of input aborts.
    return line->empty() ? opts.initial : *line;
  }
  std::vector<std::string> g = glyphs_of(opts.initial);
  size_t cursor = g.size();
  term::RawMode raw(fileno(opts.io.in));
  LineView view(opts.io.out, opts.max_cells);
  view.draw(g, cursor);
  while (true) {
    term::Key key = term::read_key(fileno(opts.io.in));
    switch (key.kind) {
      case term::KeyKind::Enter: return join_glyphs(g);
      case term::KeyKind::Interrupt: throw Abort();
      case term::KeyKind::EndOfInput:
        // Ctrl-D on a line that has text deletes the glyph under the cursor, as Delete does.
        if (g.empty()) throw Abort();
        [[fallthrough]];
      case term::KeyKind::Delete:
        if (cursor < g.size()) g.erase(g.begin() + static_cast<long>(cursor));
        break;
      case term::KeyKind::Char: g.insert(g.begin() + static_cast<long>(cursor++), key.text); break;
      case term::KeyKind::Backspace:
        if (cursor > 0) g.erase(g.begin() + static_cast<long>(--cursor));
        break;
      case term::KeyKind::Left:
        if (cursor > 0) --cursor;
        break;
      case term::KeyKind::Right:
        if (cursor < g.size()) ++cursor;
        break;
      case term::KeyKind::Home: cursor = 0; break;
      case term::KeyKind::End: cursor = g.size(); break;
      case term::KeyKind::KillLine:
        // Ctrl-U removes everything before the cursor and keeps the rest.
        g.erase(g.begin(), g.begin() + static_cast<long>(cursor));
        cursor = 0;
        break;
      case term::KeyKind::Resize:
        if (!opts.on_resize) continue;
        // A fresh view starts with nothing shown and no scroll, which matches on_resize leaving
        // the cursor where the line starts.
        view = LineView(opts.io.out, opts.on_resize());
        break;
      // Keys the editor does not handle skip the redraw.
      default: continue;
    }
    view.draw(g, cursor);
  }
}

}  // namespace zandrel
