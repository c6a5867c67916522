/*
 * Decides how output looks on the stream it goes to, and writes whole lines there. Colour depends
 * on NO_COLOR, FORCE_COLOR, TERM and whether the stream is a terminal; widths and heights come
 * from the environment or from the terminal. Every line goes through echo_rendered under
 * terminal_line_mutex(): it first clears any spinner line on g_spinner_stream, then writes the
 * line and checks the stream, so a closed pipe ends the run through exit_reader_gone(). echo and
 * secho escape outside text first, and the Io overloads use the run's streams and colour flag. The
 * process-wide logger is a shared pointer that set_console_logger swaps.
 */
#include "output/console.hpp"
#include "output/terminal_line.hpp"
#include "utils/safe_text.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "output/io.hpp"
#include "utils/interrupt.hpp"

namespace zandrel {

bool is_terminal(std::FILE* stream) { return ::isatty(fileno(stream)) == 1; }

bool color_enabled(std::FILE* stream) {
  // NO_COLOR wins over FORCE_COLOR when both are set; an empty value counts as unset for both.
  if (const char* nc = std::getenv("NO_COLOR"); nc && *nc) return false;
  if (const char* fc = std::getenv("FORCE_COLOR"); fc && *fc) return true;
  if (const char* term = std::getenv("TERM"); term && std::string_view(term) == "dumb") return false;
  return is_terminal(stream);
}

int terminal_width(std::FILE* stream) {
  if (const char* c = std::getenv("COLUMNS"); c && *c) {
    // A non-numeric or non-positive $COLUMNS (atoi gives 0 or less) falls through to the
    // terminal's size instead of being used.
    int v = std::atoi(c);
    if (v > 0) return v;
  }
  winsize ws{};
  // The ioctl fails on pipes and files, and a terminal may report 0 columns; both cases fall back
  // to 80.
  if (::ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int table_width(std::FILE* stream) {
  if (const char* c = std::getenv("COLUMNS"); c && *c && std::atoi(c) > 0) return std::atoi(c);
  // 1 << 20 (1048576 columns) is used as the unlimited width whenever output is not a terminal.
  if (!is_terminal(stream)) return 1 << 20;
  return terminal_width(stream);
}

int terminal_height(std::FILE* stream) {
  // An empty $LINES gives atoi 0 and also falls through to the terminal's size.
  if (const char* l = std::getenv("LINES"); l && std::atoi(l) > 0) return std::atoi(l);
  winsize ws{};
  if (::ioctl(fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

std::string styled(std::string_view text, Color color, bool bold, std::FILE* stream) {
  return styled(text, color, bold, color_enabled(stream));
}

std::string styled(std::string_view text, Color color, bool bold, bool colors_on) {
  // Text comes back unchanged when there is nothing to add or colours are off, so no escape codes
  // reach pipes.
  if ((color == Color::None && !bold) || !colors_on) return std::string(text);
  std::string code;
  if (bold) code = "1";
  const char* c = nullptr;
  switch (color) {
    case Color::Red: c = "31"; break;
    case Color::Green: c = "32"; break;
    case Color::Yellow: c = "33"; break;
    case Color::Blue: c = "34"; break;
    case Color::Magenta: c = "35"; break;
    case Color::Cyan: c = "36"; break;
    case Color::None: break;
  }
  // Bold and colour join into one SGR sequence: bold red gives "1;31", so the result is
  // "\x1b[1;31m" + text + "\x1b[0m", while bold alone gives "\x1b[1m".
  if (c) code += code.empty() ? c : std::string(";") + c;
  return "\x1b[" + code + "m" + std::string(text) + "\x1b[0m";
}

namespace {
// The stream a spinner or status line is being drawn on, or null; echo_rendered clears that line
// before it writes.
std::FILE* g_spinner_stream = nullptr;  // guarded by terminal_line_mutex()

// Lines often carry what a server sent: control sequences in them are shown
// escaped, never passed to the terminal.
std::string line_text(std::string_view text) {
  return is_printable(text, true) ? std::string(text) : printable(text, true);
}
}  // namespace

std::mutex& terminal_line_mutex() {
  static std::mutex m;
  return m;
}

std::FILE* set_spinner_stream(std::FILE* stream) {
  std::lock_guard lock(terminal_line_mutex());
  return std::exchange(g_spinner_stream, stream);
}

bool output_reader_gone(std::FILE* stream) {
  if (!std::ferror(stream)) return false;
  // A pipe whose read end is closed polls as an error; errno may be stale
  // by now, the pipe's state is not.
  pollfd p{fileno(stream), 0, 0};
  // poll reports POLLERR even though no events were requested, and the zero timeout keeps the
  // check from blocking; a failed fileno (-1) counts as not gone.
  return p.fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

void check_output(std::FILE* stream, bool flush) {
  if (flush) std::fflush(stream);
  if (output_reader_gone(stream)) exit_reader_gone();
}

void echo_rendered(std::string_view text, std::FILE* stream) {
  std::lock_guard lock(terminal_line_mutex());
  if (g_spinner_stream) {
    // A carriage return plus erase-line wipes the partial spinner line, so the new line starts at
    // column 0. The spinner stream is flushed only when it differs from the target, because writes
    // to the same stream already stay in order.
    std::fputs("\r\x1b[2K", g_spinner_stream);
    if (g_spinner_stream != stream) std::fflush(g_spinner_stream);
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // stdout is left to its own buffering; every other stream is flushed before the check, so the
  // check sees a failed write.
  check_output(stream, stream != stdout);
}

void echo(std::string_view text, std::FILE* stream) { echo_rendered(line_text(text), stream); }

void secho(std::string_view text, Color color, std::FILE* stream, bool bold) {
  echo_rendered(styled(line_text(text), color, bold, stream), stream);
}

void echo(const Io& io, std::string_view text) { echo(text, io.out); }

void echo_rendered(const Io& io, std::string_view text) { echo_rendered(text, io.out); }

void echo_err(const Io& io, std::string_view text) {
  // Flushing the output first keeps buffered output ahead of the error message when both reach the
  // same screen.
  std::fflush(io.out);
  echo(text, io.err);
}

void secho(const Io& io, std::string_view text, Color color, bool bold) {
  // Uses the colour flag stored in the run's Io rather than reading the environment again.
  echo_rendered(styled(line_text(text), color, bold, io.out_color), io.out);
}

// With an Io the message goes to that run's output; without one it goes to stdout.
void ConsoleLogger::error(const std::string& msg) { io_ ? secho(*io_, msg, Color::Red) : secho(msg, Color::Red); }
void ConsoleLogger::warning(const std::string& msg) {
  io_ ? secho(*io_, msg, Color::Yellow) : secho(msg, Color::Yellow);
}
void ConsoleLogger::info(const std::string& msg) { io_ ? echo(*io_, msg) : echo(msg); }
void ConsoleLogger::important(const std::string& msg) {
  io_ ? secho(*io_, msg, Color::Green) : secho(msg, Color::Green);
}

namespace {
std::shared_ptr<AbstractLogger>& current_logger() {
  // Created on first use, so a logger exists before anything has been set.
  static std::shared_ptr<AbstractLogger> logger = std::make_shared<ConsoleLogger>();
  return logger;
}
}  // namespace

AbstractLogger& console_logger() { return *current_logger(); }

std::shared_ptr<AbstractLogger> set_console_logger(std::shared_ptr<AbstractLogger> logger) {
  // The copy is taken before the move, so the caller gets back the old logger and can restore it
  // later.
  auto prev = current_logger();
  current_logger() = std::move(logger);
  return prev;
}

}  // namespace zandrel
