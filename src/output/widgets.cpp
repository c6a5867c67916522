#include "output/widgets.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "utils/errors.hpp"
#include "output/line_editor.hpp"
#include "output/markdown.hpp"
#include "output/palette.hpp"
#include "output/selector.hpp"
#include "utils/text.hpp"

namespace zandrel::wizards {

namespace {

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int cells(const std::string& s) { return static_cast<int>(display_width(s)); }

// On a pipe: the question as one plain line, answered by one input line.
std::string plain_prompt(const Console& con, const std::string& prompt, const std::optional<std::string>& def,
                         const std::optional<std::string>& initial, bool user_input) {
  if (!user_input) {
    std::string shown = initial ? *initial : def.value_or("");
    con.write(prompt + ": " + shown + "\n");
    return shown;
  }
  con.write(def ? prompt + " (" + *def + "): " : prompt + ": ");
  std::string answer = edit_line({.initial = initial.value_or(""), .io = con.io()});
  if (::isatty(fileno(con.io().in)) != 1) con.write("\n");
  if (answer.empty() && def) return *def;
  return answer;
}

}  // namespace

bool Console::draws() const { return io_.out && ::isatty(fileno(io_.out)) == 1; }

std::shared_ptr<Console> get_console(bool use_global) {
  static auto shared = std::make_shared<Console>();
  return use_global ? shared : std::make_shared<Console>();
}

std::string framed_prompt(const std::string& prompt, const std::optional<std::string>& description,
                          const std::optional<std::string>& default_value, const std::string& border_color,
                          const std::string& accent_color, const std::optional<std::string>& initial_text,
                          bool user_input) {
  auto con = get_console();
  if (!con->draws()) return plain_prompt(*con, prompt, default_value, initial_text, user_input);
  std::FILE* out = con->io().out;
  auto border = [&](const std::string& s) { return paint(s, border_color, out); };
  int width = 0;
  int below = 0;  // lines from the input line down past the frame

  // The whole frame for the terminal's present width, the cursor left at
  // the input column.
  auto draw_frame = [&] {
    width = std::max(MIN_FRAME_WIDTH, con->width() - 1);
    // Title parts share width - 4 columns; each is cut to what is left.
    std::vector<std::pair<std::string, std::string>> parts = {{"  " + prompt + " ", border_color}};
    if (default_value) {
      parts.push_back({"(" + *default_value + ")", accent_color});
      parts.push_back({"  ", border_color});
    } else {
      parts.push_back({" ", border_color});
    }
    int room = width - 4;
    std::string title = border("\u256d" + repeat("\u2500", TITLE_OFFSET - 1));
    int used = TITLE_OFFSET;
    for (const auto& [text, color] : parts) {
      if (room <= 0) break;
      std::string piece = term::clip(text, room);
      room -= cells(piece);
      used += cells(piece);
      title += paint(piece, color, out);
    }
    title += border(repeat("\u2500", width - 1 - used) + "\u256e");

    std::string frame = title + "\n" + border("\u2502" + std::string(width - 2, ' ') + "\u2502") + "\n";
    int desc_lines = 0;
    if (description) {
      const int content = std::max(0, width - 6);
      frame += border("\u251c" + repeat("\u2500", width - 2) + "\u2524") + "\n";
      for (auto& line : render_markdown(*description, content, border_color, out)) {
        std::string text = line.text;
        std::erase(text, '\n');
        // Lines are laid out at the content width; only a frame too narrow
        // for any text gets blank lines.
        std::string cropped = line.width > content ? "" : text;
        int w = line.width > content ? 0 : line.width;
        frame += border("\u2502  ") + cropped + std::string(content - w, ' ') + border("  \u2502") + "\n";
        ++desc_lines;
      }
    }
    frame += border("\u2570" + repeat("\u2500", width - 2) + "\u256f") + "\n";
    const int up = description ? 3 + desc_lines : 2;
    below = (description ? 2 + desc_lines : 1) + 1;
    con->write(frame + term::cursor_up(up) + term::cursor_column(INPUT_COLUMN));
  };
  draw_frame();

  auto leave = [&] { con->write(term::cursor_down(below) + "\r"); };
  if (!user_input) {
    std::string shown = initial_text ? *initial_text : default_value.value_or("");
    if (!shown.empty()) con->write(term::clip(shown, width - 5));
    leave();
    return shown;
  }
  // A resized terminal rewraps what is on screen, and where the frame now
  // stands cannot be known: the screen is cleared and the frame drawn anew
  // at the top, the line being edited put back by the editor.
  auto redraw = [&] {
    con->write(std::string(term::kCursorHome) + term::kClearScreen);
    draw_frame();
    return width - 5;
  };
  std::string answer;
  try {
    answer = edit_line({.initial = initial_text.value_or(""), .max_cells = width - 5, .io = con->io(),
                        .on_resize = redraw});
  } catch (...) {
    leave();
    throw;
  }
  // The answer is drawn again from the start: the default when the line was
  // left empty, or what was read without echo from a pipe.
  bool took_default = answer.empty() && default_value;
  if (took_default) answer = *default_value;
  if (took_default || !term::interactive(con->io()))
    con->write(term::cursor_column(INPUT_COLUMN) + term::clip(answer, width - 5));
  leave();
  return answer;
}

std::optional<std::size_t> selector(const std::vector<std::string>& options, const std::string& title) {
  auto con = get_console();
  auto chosen = select_one(title, options, {.io = con->io()});
  // Without a terminal an empty answer takes the first option, as Enter does
  // on the menu.
  if (!chosen && !term::interactive(con->io()) && !options.empty()) return 0;
  return chosen;
}

void markdown_message(const std::string& text, const std::optional<std::string>& title, bool with_border,
                      const std::string& text_color, const std::string& title_color, const std::string& border_color,
                      double length_ratio) {
  auto con = get_console();
  std::FILE* out = con->io().out;
  const int term_width = con->width();
  int width = std::max(MIN_MESSAGE_WIDTH, static_cast<int>(std::floor(term_width * length_ratio)));
  // Wider, up to the terminal's width, while that share of it would cut a
  // word (a path in the summary) in two.
  const int frame = with_border ? 4 : 0;
  for (bool cut = true; width < term_width;) {
    render_markdown(text, width - frame, text_color, out, &cut);
    if (!cut) break;
    ++width;
  }
  const std::string margin(std::max(0, (term_width - width) / 2), ' ');
  std::string s;
  if (with_border) {
    const int inner = width - 4;
    auto border = [&](const std::string& x) { return paint(x, border_color, out); };
    std::string top = repeat("\u2500", width - 2);
    if (title && !title->empty()) {
      std::string t = " " + term::clip(*title, width - 4) + " ";
      int left = (width - 2 - cells(t)) / 2;
      top = border(repeat("\u2500", left)) + paint(t, title_color, out) +
            border(repeat("\u2500", width - 2 - left - cells(t)));
      s += margin + border("\u256d") + top + border("\u256e") + "\n";
    } else {
      s += margin + border("\u256d" + top + "\u256e") + "\n";
    }
    for (const auto& line : render_markdown(text, inner, text_color, out))
      s += margin + border("\u2502") + " " + line.text + std::string(std::max(0, inner - line.width), ' ') + " " +
           border("\u2502") + "\n";
    s += margin + border("\u2570" + repeat("\u2500", width - 2) + "\u256f") + "\n";
  } else {
    if (title && !title->empty()) {
      std::string t = term::clip(*title, term_width);
      s += std::string((term_width - cells(t)) / 2, ' ') + paint(t, title_color, out) + "\n";
    }
    for (const auto& line : render_markdown(text, width, text_color, out)) s += margin + line.text + "\n";
  }
  con->write(s);
}

}  // namespace zandrel::wizards
