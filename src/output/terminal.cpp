/*
 * Sets up and reads an interactive terminal: RawMode switches a terminal into byte-at-a-time input
 * and puts the saved settings back when it ends, installing a SIGWINCH handler that only raises a
 * flag. read_key pulls bytes through a poll/read callback and hands them to decode_key, which
 * turns control bytes, escape sequences and UTF-8 text into Key values. An interrupted wait for a
 * key's first byte is reported as a Resize key once take_resize has seen the flag. The remaining
 * helpers build cursor escape strings, cut text to a number of columns and read whole lines when
 * input is not a terminal.
 */
#include "output/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "output/console.hpp"
#include "utils/interrupt.hpp"
#include "utils/text.hpp"

namespace zandrel::term {

namespace {

// Written only by the signal handler, hence volatile sig_atomic_t; take_resize is the only place
// that clears it.
volatile sig_atomic_t g_resized = 0;
// Counts live active guards, so only the first guard to start and the last to end touch the
// restore settings.
int g_raw_depth = 0;

void on_resize(int) { g_resized = 1; }

// The static flag makes later calls no-ops; the handler stays installed after every guard has
// ended.
void watch_resizes() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_handler = on_resize;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a pending read returns so the caller can redraw.
  sigaction(SIGWINCH, &sa, nullptr);
}

// The final byte of a cursor key, the same after ESC "[" and ESC "O".
Key cursor_key(int c) {
  // A time-out after ESC "O" arrives here as -1 and falls to Other.
  switch (c) {
    case 'A': return {KeyKind::Up, {}};
    case 'B': return {KeyKind::Down, {}};
    case 'C': return {KeyKind::Right, {}};
    case 'D': return {KeyKind::Left, {}};
    case 'H': return {KeyKind::Home, {}};
    case 'F': return {KeyKind::End, {}};
    default: return {KeyKind::Other, {}};
  }
}

// The bytes after ESC "[": parameters up to the final byte.
Key decode_csi(const std::function<int(int)>& next) {
  std::string params;
  while (true) {
    // Each byte of a sequence waits at most 50 ms; a time-out drops the partial sequence as Other.
    int c = next(50);
    if (c < 0) return {KeyKind::Other, {}};
    // Bytes 0x40 to 0x7e end the sequence. For example ESC "[3~" gives params "3", which is
    // Delete, and ESC "[1;5C" ends on 'C', which is Right with its modifier ignored.
    if (c >= 0x40 && c <= 0x7e) {
      if (c != '~') return cursor_key(c);
      if (params == "1" || params == "7") return {KeyKind::Home, {}};
      if (params == "4" || params == "8") return {KeyKind::End, {}};
      if (params == "3") return {KeyKind::Delete, {}};
      return {KeyKind::Other, {}};
    }
    params += static_cast<char>(c);
    // Bounds the parameter text so an endless run of non-final bytes cannot keep growing it.
    if (params.size() > 16) return {KeyKind::Other, {}};
  }
}

}  // namespace

bool interactive(const TermIO& io) {
  if (!io.in || !io.out) return false;
  int in = fileno(io.in), out = fileno(io.out);
  return in >= 0 && out >= 0 && ::isatty(in) == 1 && ::isatty(out) == 1;
}

int columns(std::FILE* out) {
  int fd = out ? fileno(out) : -1;
  winsize ws{};
  // A width of 0 from the ioctl falls through to $COLUMNS; a non-numeric value reads as 0 through
  // atoi and is skipped.
  if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* c = std::getenv("COLUMNS"); c && *c) {
    int v = std::atoi(c);
    if (v > 0) return v;
  }
  return 80;
}

bool take_resize() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

RawMode::RawMode(int fd) : fd_(fd) {
  // On a non-terminal, or when tcgetattr fails, active_ stays false, so the destructor does
  // nothing and the depth is left alone.
  if (fd < 0 || ::isatty(fd) != 1 || tcgetattr(fd, &saved_) != 0) return;
  watch_resizes();
  termios raw = saved_;
  // With ISIG cleared Ctrl-C arrives as byte 0x03 (Interrupt), and with ICRNL cleared Enter
  // arrives as '\r'; decode_key accepts both '\r' and '\n'.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // With VMIN 1 and VTIME 0, a read blocks until exactly one byte is there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // The outermost guard holds the settings that a fatal signal restores.
  if (g_raw_depth++ == 0) set_terminal_to_restore(&saved_);
  tcsetattr(fd, TCSADRAIN, &raw);
  active_ = true;
}

RawMode::~RawMode() {
  if (!active_) return;
  // Puts back the settings this guard found, so nested guards have to end in reverse order for the
  // outermost settings to be the last ones applied.
  tcsetattr(fd_, TCSADRAIN, &saved_);
  if (--g_raw_depth == 0) set_terminal_to_restore(nullptr);
}

Key decode_key(const std::function<int(int)>& next) {
  // The first byte waits without a time-limit; only the bytes after ESC are timed.
  int c = next(-1);
  if (c < 0) return {KeyKind::EndOfInput, {}};
  switch (c) {
    case '\r':
    case '\n': return {KeyKind::Enter, {}};
    case 0x7f:
    case 0x08: return {KeyKind::Backspace, {}};
    case 0x03: return {KeyKind::Interrupt, {}};
    case 0x04: return {KeyKind::EndOfInput, {}};
    case 0x01: return {KeyKind::Home, {}};
    case 0x05: return {KeyKind::End, {}};
    case 0x15: return {KeyKind::KillLine, {}};
    case '\t': return {KeyKind::Tab, {}};
    case 0x1b: {
      int d = next(50);
      if (d < 0) return {KeyKind::Escape, {}};
      if (d == '[') return decode_csi(next);
      if (d == 'O') return cursor_key(next(50));
      return {KeyKind::Other, {}};
    }
    default: break;
  }
  if (c < 0x20) return {KeyKind::Other, {}};
  std::string text(1, static_cast<char>(c));
  // The lead byte gives the number of continuation bytes: 0xC3 gives 1, 0xE2 gives 2 and 0xF0
  // gives 3, while a stray continuation byte gives 0 and is returned on its own.
  int more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
  for (int i = 0; i < more; ++i) {
    int d = next(50);
    // A time-out or a byte that is not a continuation ends the code point early, and that byte has
    // already been consumed.
    if (d < 0 || (d & 0xc0) != 0x80) break;
    text += static_cast<char>(d);
  }
  return {KeyKind::Char, text};
}

Key read_key(int fd) {
  bool resized = false;
  // Returns a byte, -1 for a time-out, end of input or a read error, and -2 for a resize.
  auto next = [&](int timeout_ms) -> int {
    while (true) {
      if (timeout_ms >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r == 0) return -1;
        // A poll failing for any reason other than EINTR falls through to the read.
        if (r < 0 && errno == EINTR) continue;
      }
      unsigned char b;
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) {
        // A resize while waiting for the first byte of a key.
        if (timeout_ms < 0 && take_resize()) {
          resized = true;
          return -2;
        }
        continue;
      }
      return -1;
    }
  };
  // -2 reaches decode_key as -1, so it returns EndOfInput, which the resized flag then replaces
  // with Resize.
  Key k = decode_key([&](int t) {
    int c = next(t);
    return c == -2 ? -1 : c;
  });
  if (resized) return {KeyKind::Resize, {}};
  return k;
}

// A count of 0 or less gives no sequence, because ANSI terminals move one line for a count of 0.
std::string cursor_up(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "A" : ""; }
std::string cursor_down(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "B" : ""; }
std::string cursor_column(int column) { return "\x1b[" + std::to_string(column) + "G"; }

std::string cursor_left(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "D" : ""; }
std::string cursor_right(int n) { return n > 0 ? "\x1b[" + std::to_string(n) + "C" : ""; }

// Stops before the first code point that would overflow. For example, with widths 1, 1 and 2 and a
// limit of 3 cells, "used" reaches 2, then 2+2 > 3, so the first two code points are returned.
std::string clip(std::string_view text, int cells) {
  size_t i = 0, end = 0;
  int used = 0;
  while (i < text.size()) {
    size_t start = i;
    int w = codepoint_width(utf8_next(text, i));
    if (used + w > cells) break;
    used += w;
    end = i;
    (void)start;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::string> read_plain_line(std::FILE* in) {
  std::string line;
  bool any = false;
  int c;
  // Reads one byte at a time; an input that ends mid-line returns what was read so far.
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  // An input line holding only "\n" returns "", while an input that ends before any byte returns
  // nothing.
  if (!any) return std::nullopt;
  // Drops one trailing carriage return, so CRLF input reads the same as LF input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  check_output(out, true);
}

}  // namespace zandrel::term
