// One line of input with editing. On a terminal the line can start
// pre-filled and is edited in place where the cursor stands (arrows, Home,
// End, Backspace, Delete, Ctrl-U); otherwise one plain line is read.
#pragma once
#include <functional>
#include <string>

#include "output/terminal.hpp"

namespace zandrel {

struct EditOptions {
  std::string initial;  // the text the line starts with
  int max_cells = 0;    // columns the line may use on screen (0: no limit); longer text scrolls
  term::TermIO io{};
  // Called when the terminal was resized: redraws what surrounds the line,
  // leaves the cursor where the line starts and returns the new
  // `max_cells`. The editor then draws the line again.
  std::function<int()> on_resize;
};

// The line as confirmed with Enter. Without a terminal an empty answer line
// keeps `initial`. Ctrl-C, and Ctrl-D on an empty line or the end of input,
// throw Abort.
std::string edit_line(const EditOptions& opts = {});

}  // namespace zandrel
