// Terminal-aware printing: colours only on terminals (NO_COLOR honoured),
// terminal width, and the process-wide console logger.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace zandrel {

enum class Color { None, Red, Green, Yellow, Blue, Magenta, Cyan };

bool is_terminal(std::FILE* stream);
// Colours are used when the stream is a terminal and NO_COLOR is unset, or
// when FORCE_COLOR is set.
bool color_enabled(std::FILE* stream);
// Columns of the terminal behind `stream`: $COLUMNS, else the terminal's
// size, else 80.
int terminal_width(std::FILE* stream = stdout);
// The width tables are fitted to: $COLUMNS or the terminal's width; when
// the stream is not a terminal, no limit, so piped rows stay whole.
int table_width(std::FILE* stream = stdout);
// Lines of the terminal behind `stream`: $LINES, else the terminal's size,
// else 24.
int terminal_height(std::FILE* stream = stdout);

std::string styled(std::string_view text, Color color, bool bold, std::FILE* stream);

// Flushes `stream` when asked, then checks it: once the stream's reader has
// gone (`zandrel ... | head -1`), the run ends quietly, as the default action
// of SIGPIPE did before the program ignored it. Other write errors are
// reported when the run ends.
void check_output(std::FILE* stream, bool flush = false);
// True when a write to `stream` failed because nothing reads it any more.
bool output_reader_gone(std::FILE* stream);

// Writes `text` and a line break. Control sequences and bytes that are not
// UTF-8 are written as visible escapes (see printable()); line breaks and
// tabs stay.
void echo(std::string_view text, std::FILE* stream = stdout);
// Writes `text` in colour (when the stream takes colours) and a line break,
// escaped as by echo.
void secho(std::string_view text, Color color, std::FILE* stream = stdout, bool bold = false);
// Writes a line the program rendered itself (colours, Markdown) as it is:
// any outside text inside it must have gone through printable() already.
void echo_rendered(std::string_view text, std::FILE* stream = stdout);

// The same on the streams of one run (see output/io.hpp): `echo` and
// `secho` write to its output, `echo_err` to its error stream.
struct Io;
std::string styled(std::string_view text, Color color, bool bold, bool colors_on);
void echo(const Io& io, std::string_view text);
void echo_rendered(const Io& io, std::string_view text);
void echo_err(const Io& io, std::string_view text);
void secho(const Io& io, std::string_view text, Color color, bool bold = false);

class AbstractLogger {
public:
  virtual ~AbstractLogger() = default;
  virtual void error(const std::string& msg) = 0;
  virtual void warning(const std::string& msg) = 0;
  virtual void info(const std::string& msg) = 0;
  virtual void important(const std::string& msg) { info(msg); }
};

// Red errors, yellow warnings, plain information and green important lines,
// all on standard output, or on the output of one run's streams.
class ConsoleLogger : public AbstractLogger {
public:
  ConsoleLogger() = default;
  // `io` must outlive the logger.
  explicit ConsoleLogger(const Io& io) : io_(&io) {}
  void error(const std::string& msg) override;
  void warning(const std::string& msg) override;
  void info(const std::string& msg) override;
  void important(const std::string& msg) override;

private:
  const Io* io_ = nullptr;
};

class DummyLogger : public AbstractLogger {
public:
  void error(const std::string&) override {}
  void warning(const std::string&) override {}
  void info(const std::string&) override {}
  void important(const std::string&) override {}
};

// The current console logger: a ConsoleLogger, or a DummyLogger while a
// status line runs.
AbstractLogger& console_logger();
// Makes `logger` current and returns the previous one.
std::shared_ptr<AbstractLogger> set_console_logger(std::shared_ptr<AbstractLogger> logger);

}  // namespace zandrel
