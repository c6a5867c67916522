/*
 * Implements select_one, which returns nothing for an empty option list, replaces an out-of-range
 * starting index with 0, and then asks in one of two ways. On an interactive terminal,
 * select_on_terminal draws the title and the menu. It redraws the menu in place after each
 * movement key until Enter, Escape or q. Otherwise, select_from_lines prints a numbered list and
 * reads answer lines until one names an option by its exact text or by its number. Both throw
 * Abort when input ends, and the terminal path also throws it on Ctrl-C.
 */
#include "output/selector.hpp"

#include "utils/errors.hpp"
#include "output/palette.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

std::string menu_line(const std::string& option, bool current, std::FILE* out) {
  // The marker and option are clipped to one column less than the terminal width, so each option
  // stays on one screen line, which the redraw's cursor_up(n) counts on.
  std::string text = term::clip((current ? "> " : "  ") + option, term::columns(out) - 1);
  return current ? paint(text, "cyan", out, true) : text;
}

std::optional<std::size_t> select_on_terminal(const std::string& title, const std::vector<std::string>& options,
                                              std::size_t current, const term::TermIO& io) {
  std::FILE* out = io.out;
  const int n = static_cast<int>(options.size());
  // draw(true) first moves the cursor up n lines, back to the first option, then clears and
  // rewrites every line; draw(false) writes from wherever the cursor stands.
  auto draw = [&](bool again) {
    std::string s = again ? term::cursor_up(n) : "";
    for (int i = 0; i < n; ++i)
      s += "\r" + std::string(term::kClearLine) + menu_line(options[i], i == static_cast<int>(current), out) + "\r\n";
    term::write(out, s);
  };
  auto draw_title = [&] { term::write(out, term::clip(title, term::columns(out) - 1) + "\r\n" + term::kHideCursor); };
  draw_title();
  // raw is declared before show, so show's destructor runs first on every way out, the Abort throw
  // included, and the cursor hidden by draw_title comes back.
  term::RawMode raw(fileno(io.in));
  struct ShowCursor {
    std::FILE* out;
    ~ShowCursor() { term::write(out, term::kShowCursor); }
  } show{out};
  draw(false);
  while (true) {
    term::Key key = term::read_key(fileno(io.in));
    switch (key.kind) {
      // Up from the first option wraps to the last and Down from the last wraps to the first; with
      // 3 options, Down at index 2 gives 0.
      case term::KeyKind::Up: current = current == 0 ? options.size() - 1 : current - 1; break;
      case term::KeyKind::Down: current = current + 1 == options.size() ? 0 : current + 1; break;
      case term::KeyKind::Home: current = 0; break;
      case term::KeyKind::End: current = options.size() - 1; break;
      case term::KeyKind::Resize:
        // The terminal rewraps lines it narrows, so the menu's place on
        // screen is lost: it is drawn anew on a cleared screen.
        term::write(out, std::string(term::kCursorHome) + term::kClearScreen);
        draw_title();
        draw(false);
        // continue skips the draw(true) below, which would move up from a place the cleared screen
        // no longer has.
        continue;
      case term::KeyKind::Enter: return current;
      case term::KeyKind::Escape: return std::nullopt;
      case term::KeyKind::Char:
        if (key.text == "q") return std::nullopt;
        continue;
      case term::KeyKind::Interrupt:
      case term::KeyKind::EndOfInput: throw Abort();
      // Any other key changes nothing and skips the redraw.
      default: continue;
    }
    draw(true);
  }
}

std::optional<std::size_t> select_from_lines(const std::string& title, const std::vector<std::string>& options,
                                             const term::TermIO& io) {
  std::string list = title + "\n";
  for (std::size_t i = 0; i < options.size(); ++i) list += "  " + std::to_string(i + 1) + ") " + options[i] + "\n";
  term::write(io.out, list);
  while (true) {
    term::write(io.out, "Choice [1-" + std::to_string(options.size()) + "]: ");
    auto line = term::read_plain_line(io.in);
    if (!line) {
      term::write(io.out, "\n");
      throw Abort();
    }
    std::string answer = trim(*line);
    if (answer.empty()) return std::nullopt;
    // Exact option text is tried before numbers, so an option literally named "2" is chosen by its
    // text wherever it stands in the list.
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i] == answer) return i;
    // Only answers made of digits alone, and shorter than 9 of them, reach stoul, so it cannot
    // throw or overflow; with four options "3" returns index 2, while "0" or "5" fall through to
    // the error line and the prompt repeats.
    if (answer.find_first_not_of("0123456789") == std::string::npos && answer.size() < 9) {
      std::size_t k = std::stoul(answer);
      if (k >= 1 && k <= options.size()) return k - 1;
    }
    term::write(io.out, "Error: '" + answer + "' is not a valid choice.\n");
  }
}

}  // namespace

std::optional<std::size_t> select_one(const std::string& title, const std::vector<std::string>& options,
                                      const SelectOptions& opts) {
  if (options.empty()) return std::nullopt;
  // The initial index matters only on a terminal; the numbered list marks no option.
  std::size_t initial = opts.initial < options.size() ? opts.initial : 0;
  if (term::interactive(opts.io)) return select_on_terminal(title, options, initial, opts.io);
  return select_from_lines(title, options, opts.io);
}

}  // namespace zandrel
