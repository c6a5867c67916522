/*
 * Builds a rounded box sized to its widest content: keys are padded to the longest key plus two
 * blanks, the inner width also fits the title with a blank on each side, and the title is centred
 * in the top border. Widths come from counting UTF-8 lead bytes, so each character counts as one
 * column.
 */
#include "output/panel.hpp"

#include <algorithm>

namespace zandrel {

namespace {

// Columns a text takes: one per character (continuation bytes skipped).
size_t columns(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

std::string render_panel(const std::string& title, const std::vector<PanelRow>& rows, Color border, bool colors_on) {
  size_t key_width = 0, line_width = 0;
  for (const auto& r : rows) key_width = std::max(key_width, columns(r.key));
  for (const auto& r : rows) line_width = std::max(line_width, key_width + 2 + columns(r.value));
  const std::string shown_title = " " + title + " ";
  // The inner width: one blank of padding on each side of the lines.
  size_t inner = std::max(line_width + 2, columns(shown_title) + 2);
  auto edge = [&](const std::string& s) { return styled(s, border, false, colors_on); };

  // An odd leftover dash goes to the right of the title.
  size_t left = (inner - columns(shown_title)) / 2, right = inner - columns(shown_title) - left;
  std::string out = edge("╭" + repeat("─", left)) + styled(shown_title, border, true, colors_on) +
                    edge(repeat("─", right) + "╮") + "\n";
  for (const auto& r : rows) {
    std::string line = styled(r.key, Color::Cyan, true, colors_on) + std::string(key_width - columns(r.key) + 2, ' ') +
                       styled(r.value, r.value_color, false, colors_on);
    size_t used = key_width + 2 + columns(r.value);
    // The padding fills after the leading blank up to one blank before the right edge.
    out += edge("│") + " " + line + std::string(inner - 1 - used, ' ') + edge("│") + "\n";
  }
  out += edge("╰" + repeat("─", inner) + "╯") + "\n";
  return out;
}

}  // namespace zandrel
