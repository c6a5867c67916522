/*
 * Builds an Io either from the process's own streams (each tested for terminal and colour, with
 * the sizes measured on stdout) or from given streams that keep the plain defaults.
 */
#include "output/io.hpp"

#include "output/console.hpp"

namespace zandrel {

Io Io::standard() {
  Io io;
  io.in_terminal = is_terminal(stdin);
  io.out_terminal = is_terminal(stdout);
  io.err_terminal = is_terminal(stderr);
  io.out_color = color_enabled(stdout);
  io.err_color = color_enabled(stderr);
  io.width = terminal_width(stdout);
  io.table_width = zandrel::table_width(stdout);
  io.height = terminal_height(stdout);
  return io;
}

// Only a terminal is measured again; any other stream keeps the stored size.
int Io::live_width() const { return out_terminal ? terminal_width(out) : width; }
int Io::live_height() const { return out_terminal ? terminal_height(out) : height; }

Io Io::plain(std::FILE* in, std::FILE* out, std::FILE* err) {
  Io io;
  io.in = in;
  io.out = out;
  io.err = err;
  return io;
}

}  // namespace zandrel
