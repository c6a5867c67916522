// Markdown for the terminal: parsed with cmark, laid out in lines of at
// most a given width (headings, paragraphs, lists, code, quotes, links),
// styled when the stream takes colours.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

struct MarkdownLine {
  std::string text;  // with escape sequences when styled
  int width = 0;     // display columns, escape sequences not counted
};

// Lines of `markdown` laid out `width` columns wide in `color` (a palette
// name, or "" for the terminal's own colour). Styles only when `stream`
// takes colours. `cut_words`, when given, tells whether a word (a path, a
// URL) was longer than its line and had to be cut.
std::vector<MarkdownLine> render_markdown(std::string_view markdown, int width, std::string_view color,
                                          std::FILE* stream, bool* cut_words = nullptr);

}  // namespace zandrel
