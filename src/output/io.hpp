// The standard streams of one run of the program, with what is known about
// them: whether each is a terminal, whether output takes colours, and the
// widths text is fitted to. Commands reach them through their invocation,
// so tests can run a command with streams of their own.
#pragma once
#include <cstdio>

namespace zandrel {

struct Io {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool in_terminal = false;
  bool out_terminal = false;
  bool err_terminal = false;
  bool out_color = false;
  bool err_color = false;
  // Columns of the terminal ($COLUMNS, else the terminal's size, else 80).
  int width = 80;
  // The width tables are fitted to: unlimited when output is piped and
  // $COLUMNS is unset, so piped rows stay whole.
  int table_width = 1 << 20;
  // Lines of the terminal ($LINES, else the terminal's size, else 24).
  int height = 24;

  // The sizes at this moment: a terminal may be resized while a command
  // runs; other streams keep the values above.
  int live_width() const;
  int live_height() const;

  // The process's own streams, as they are now.
  static Io standard();
  // Streams that are not terminals: no colour, default widths.
  static Io plain(std::FILE* in, std::FILE* out, std::FILE* err);
};

}  // namespace zandrel
