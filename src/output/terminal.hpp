// A small terminal layer for interactive widgets: which streams to talk to,
// raw mode that is always undone, key decoding and a width that follows
// resizes. Widgets built on it fall back to plain line input whenever either
// end is not a terminal, so every question can be answered from a pipe.
#pragma once
#include <termios.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::term {

// The two ends of an interactive exchange. Commands hand in their own
// streams; the defaults are the process's standard streams.
struct TermIO {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

// True when both ends are terminals, so keys can be read one at a time.
bool interactive(const TermIO& io);

// Columns of the terminal behind `out`, asked afresh on every call so that a
// resize is seen at the next redraw; $COLUMNS, then 80, when it is no
// terminal.
int columns(std::FILE* out);

// True once after the terminal was resized (SIGWINCH) since the last call.
bool take_resize();

// While alive, the terminal behind `fd` reads keys one at a time without
// echo and without turning Ctrl-C into a signal (it arrives as a key). The
// previous settings come back when the guard goes away, whatever the way
// out (return, exception); a signal that ends the process restores them
// too. Does nothing when `fd` is not a terminal. Guards may nest.
class RawMode {
public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }

private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

enum class KeyKind {
  Char,        // printable text, in `text` (one UTF-8 code point)
  Enter,       // carriage return or line feed
  Backspace,   // DEL or Ctrl-H
  Delete,      // ESC [3~ or Ctrl-D on a non-empty line (the editor decides)
  Up,
  Down,
  Left,
  Right,
  Home,        // ESC [H, ESC OH, ESC [1~, Ctrl-A
  End,         // ESC [F, ESC OF, ESC [4~, Ctrl-E
  KillLine,    // Ctrl-U
  Tab,
  Escape,      // a lone ESC
  Interrupt,   // Ctrl-C
  EndOfInput,  // Ctrl-D, or the input closed
  Resize,      // the terminal was resized while waiting for a key
  Other,       // anything else (unknown sequences, other control keys)
};

struct Key {
  KeyKind kind = KeyKind::Other;
  std::string text;
};

// Decodes one key from a byte source. `next(timeout_ms)` returns the next
// byte, or -1 when the input ended (timeout_ms < 0) or nothing came within
// the time-out (used after ESC, to tell a lone ESC from a sequence).
Key decode_key(const std::function<int(int timeout_ms)>& next);

// Reads one key from the terminal behind `fd` (raw mode expected).
Key read_key(int fd);

// Escape sequences of cursor moves and styles.
std::string cursor_up(int n);
std::string cursor_down(int n);
std::string cursor_column(int column);  // counted from 1
inline constexpr const char* kClearLine = "\x1b[2K";
inline constexpr const char* kCursorHome = "\x1b[H";
inline constexpr const char* kClearScreen = "\x1b[2J";
inline constexpr const char* kHideCursor = "\x1b[?25l";
inline constexpr const char* kShowCursor = "\x1b[?25h";

std::string cursor_left(int n);
std::string cursor_right(int n);

// Writes and flushes.
void write(std::FILE* out, const std::string& text);

// The longest start of `text` that fits in `cells` terminal columns.
std::string clip(std::string_view text, int cells);

// One line from a non-terminal input, without its line break; nothing when
// the input ended before any character.
std::optional<std::string> read_plain_line(std::FILE* in);

}  // namespace zandrel::term
