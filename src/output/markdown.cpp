/*
 * Renders markdown as terminal lines: cmark parses it into a tree, and Renderer walks the blocks
 * with two prefixes, first for a block's opening line and rest for the lines after it, so bullets,
 * quote bars and indents nest. Paragraph and heading text is flattened into styled runs and
 * wrapped to the width. Each line then passes through emit, which measures it, centres it when
 * asked and adds SGR codes when the stream takes colours. render_markdown returns the lines and
 * reports whether any word was cut.
 */
#include "output/markdown.hpp"

#include <cmark.h>

#include <memory>

#include "output/console.hpp"
#include "output/palette.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// Flags inherited down the inline tree: emphasis, strong and links copy the parent's style and set
// one more flag, so nesting combines them.
struct Style {
  bool bold = false, italic = false, underline = false, code = false, dim = false;
};

struct Run {
  std::string text;
  Style style;
};

// A paragraph's content as runs; "\n" runs are hard breaks.
using Runs = std::vector<Run>;

class Renderer {
public:
  Renderer(int width, std::string_view color, std::FILE* stream)
      : width_(width < 1 ? 1 : width), color_(color_sgr(color)), styled_(color_enabled(stream)) {}

  void block(cmark_node* node, const std::string& first, const std::string& rest) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_DOCUMENT: children(node, first, rest); break;
      case CMARK_NODE_PARAGRAPH: {
        Runs runs;
        inlines(node, {}, runs);
        gap();
        wrap(runs, first, rest, false);
        break;
      }
      case CMARK_NODE_HEADING: {
        Runs runs;
        int level = cmark_node_get_heading_level(node);
        // Every heading is bold; level 2 is also underlined, levels 4 and beyond are italic, and
        // levels 1 and 2 are centred.
        inlines(node, {.bold = true, .italic = level >= 4, .underline = level == 2}, runs);
        gap();
        wrap(runs, first, rest, level <= 2);
        break;
      }
      case CMARK_NODE_LIST: {
        gap();
        bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        // Numbers count up from the list's own start, so a list opening at 3 gives "3. " then "4.
        // "; continuation lines are indented by the bullet's width.
        int n = cmark_node_get_list_start(node);
        bool head = true;
        for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item), ++n) {
          std::string bullet = ordered ? std::to_string(n) + ". " : " \u2022 ";
          std::string pad(display_width(bullet), ' ');
          // Set again for every item because a nested list clears it when it ends.
          in_list_ = true;
          // Only the first item inherits `first`, which may hold an outer bullet or quote bar.
          children(item, (head ? first : rest) + bullet, rest + pad);
          head = false;
        }
        in_list_ = false;
        break;
      }
      case CMARK_NODE_CODE_BLOCK: {
        gap();
        const char* lit = cmark_node_get_literal(node);
        std::string code = lit ? lit : "";
        if (!code.empty() && code.back() == '\n') code.pop_back();
        // Code lines are not wrapped; each is indented by the rest prefix and one blank.
        for (const auto& line : split(code, '\n'))
          emit({{rest + " ", {}}, {line, {.code = true}}}, false);
        break;
      }
      // The bar goes into both prefixes, so every line of the quoted blocks, nested ones too,
      // carries it.
      case CMARK_NODE_BLOCK_QUOTE: children(node, first + "\u258c ", rest + "\u258c "); break;
      case CMARK_NODE_THEMATIC_BREAK: {
        gap();
        std::string rule;
        for (int i = 0; i < width_; ++i) rule += "\u2500";
        emit({{rule, {.dim = true}}}, false);
        break;
      }
      case CMARK_NODE_HTML_BLOCK: {
        gap();
        const char* lit = cmark_node_get_literal(node);
        for (const auto& line : split(lit ? lit : "", '\n'))
          if (!line.empty()) emit({{line, {}}}, false);
        break;
      }
      default: children(node, first, rest); break;
    }
  }

  std::vector<MarkdownLine> lines() { return std::move(lines_); }
  bool cut_words() const { return cut_words_; }

private:
  void children(cmark_node* node, const std::string& first, const std::string& rest) {
    bool head = true;
    for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
      block(c, head ? first : rest, rest);
      head = false;
    }
  }

  // A blank line between blocks, except at the start and inside a list item
  // (items sit on consecutive lines).
  void gap() {
    if (!lines_.empty() && !in_list_) lines_.push_back({});
    else if (in_list_ && pending_gap_) lines_.push_back({});
    pending_gap_ = false;
  }

  void inlines(cmark_node* node, Style style, Runs& out) {
    for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
      // Read for every child; node types without a literal give null, hence the checks below.
      const char* lit = cmark_node_get_literal(c);
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT: out.push_back({lit ? lit : "", style}); break;
        case CMARK_NODE_SOFTBREAK: out.push_back({" ", style}); break;
        case CMARK_NODE_LINEBREAK: out.push_back({"\n", style}); break;
        case CMARK_NODE_CODE: {
          Style s = style;
          s.code = true;
          out.push_back({lit ? lit : "", s});
          break;
        }
        case CMARK_NODE_HTML_INLINE: out.push_back({lit ? lit : "", style}); break;
        case CMARK_NODE_EMPH: {
          Style s = style;
          s.italic = true;
          inlines(c, s, out);
          break;
        }
        case CMARK_NODE_STRONG: {
          Style s = style;
          s.bold = true;
          inlines(c, s, out);
          break;
        }
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          Style s = style;
          s.underline = true;
          Runs label;
          inlines(c, s, label);
          std::string text;
          for (const auto& r : label) text += r.text;
          out.insert(out.end(), label.begin(), label.end());
          const char* url = cmark_node_get_url(c);
          // The URL follows the label in the surrounding style, unless it is empty or equal to the
          // label text, so an autolink is shown once.
          if (url && *url && text != url) out.push_back({std::string(" (") + url + ")", style});
          break;
        }
        default: inlines(c, style, out); break;
      }
    }
  }

  // Greedy wrapping at blanks; a word longer than the line is cut.
  void wrap(const Runs& runs, const std::string& first, const std::string& rest, bool centre) {
    // Runs can split one word across styles (plain text then bold with no blank between), which
    // the glued check below keeps on one line.
    std::vector<Runs> out_lines;
    Runs line{{first, {}}};
    int used = static_cast<int>(display_width(first));
    int indent_rest = static_cast<int>(display_width(rest));
    bool line_has_words = false;
    // Trailing blanks are dropped and the next line opens with the rest prefix.
    auto flush = [&] {
      while (!line.empty() && line.back().text == " ") line.pop_back();
      out_lines.push_back(line);
      line = {{rest, {}}};
      used = indent_rest;
      line_has_words = false;
    };
    for (const auto& run : runs) {
      if (run.text == "\n") {
        flush();
        continue;
      }
      size_t i = 0;
      const std::string& t = run.text;
      while (i < t.size()) {
        if (t[i] == ' ') {
          // Blanks are kept only after a word and while room remains, so no line starts with one.
          if (line_has_words && used < width_) {
            line.push_back({" ", run.style});
            ++used;
          }
          ++i;
          continue;
        }
        size_t j = t.find(' ', i);
        if (j == std::string::npos) j = t.size();
        std::string word = t.substr(i, j - i);
        int w = static_cast<int>(display_width(word));
        bool glued = line_has_words && !line.empty() && line.back().text != " ";  // continues a word
        if (!glued && line_has_words && used + w > width_) {
          flush();
        }
        // With width 10 and no prefixes, a 15-cell word that does not fit after earlier words
        // moves to a new line, fills it with 10 cells and puts the last 5 on the next.
        while (used + w > width_ && w > 0) {
          int room = width_ - used;
          if (room <= 0) {
            flush();
            continue;
          }
          std::string part = clip_cells(word, room);
          // Empty when the first character is wider than the room left; the word then goes on
          // whole.
          if (part.empty()) break;
          cut_words_ = true;
          line.push_back({part, run.style});
          word = word.substr(part.size());
          w = static_cast<int>(display_width(word));
          flush();
        }
        if (!word.empty()) {
          line.push_back({word, run.style});
          used += w;
          line_has_words = true;
        }
        i = j;
      }
    }
    // An empty paragraph still yields one line holding only its prefix.
    if (line_has_words || out_lines.empty()) flush();
    for (auto& l : out_lines) emit(l, centre);
  }

  // Returns the longest byte prefix of s whose characters fit in `cells` columns; utf8_next moves
  // i past each character, so end falls just after the last character that fits.
  static std::string clip_cells(const std::string& s, int cells) {
    size_t i = 0, end = 0;
    int used = 0;
    while (i < s.size()) {
      int w = codepoint_width(utf8_next(s, i));
      if (used + w > cells) break;
      used += w;
      end = i;
    }
    return s.substr(0, end);
  }

  void emit(const Runs& runs, bool centre) {
    MarkdownLine line;
    for (const auto& r : runs) line.width += static_cast<int>(display_width(r.text));
    if (centre && line.width < width_) {
      // Width 80 and a 20-column heading give 30 blanks on the left.
      int left = (width_ - line.width) / 2;
      line.text = std::string(left, ' ');
      line.width += left;
    }
    for (const auto& r : runs) line.text += paint(r);
    // A reset ends each styled line so no style runs into the next.
    if (styled_ && !line.text.empty()) line.text += "\x1b[0m";
    lines_.push_back(std::move(line));
    if (in_list_) pending_gap_ = false;
  }

  std::string paint(const Run& r) const {
    if (!styled_ || r.text.empty()) return r.text;
    // Each run starts with a reset so the previous run's style does not carry over; code spans
    // skip the palette colour and are bold cyan instead.
    std::string code = "0";
    if (!color_.empty() && !r.style.code) code += ";" + color_;
    if (r.style.bold || r.style.code) code += ";1";
    if (r.style.italic) code += ";3";
    if (r.style.underline) code += ";4";
    if (r.style.dim) code += ";2";
    if (r.style.code) code += ";36";
    return "\x1b[" + code + "m" + r.text;
  }

  int width_;
  std::string color_;
  bool styled_;
  bool in_list_ = false;
  bool pending_gap_ = false;
  bool cut_words_ = false;
  std::vector<MarkdownLine> lines_;
};

}  // namespace

std::vector<MarkdownLine> render_markdown(std::string_view markdown, int width, std::string_view color,
                                          std::FILE* stream, bool* cut_words) {
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  Renderer r(width, color, stream);
  // If parsing gives no tree, no lines are returned.
  if (doc) r.block(doc.get(), "", "");
  if (cut_words) *cut_words = r.cut_words();
  return r.lines();
}

}  // namespace zandrel
