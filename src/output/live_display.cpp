/*
 * Draws each frame over the last on a terminal: update moves the cursor up by the previous frame's
 * line count, kept in shown_, clears below and writes the new lines. Off a terminal, frames are
 * appended as they are.
 */
#include "output/live_display.hpp"

#include <algorithm>

#include "output/console.hpp"
#include "utils/text.hpp"

namespace zandrel {

LiveDisplay::LiveDisplay(const Io& io) : io_(io) {
  if (io_.out_terminal) write("\x1b[?25l");
}

LiveDisplay::~LiveDisplay() {
  if (io_.out_terminal) write("\x1b[?25h");
}

void LiveDisplay::update(const std::string& text) {
  if (!io_.out_terminal) {
    write(text);
    return;
  }
  // Keep the frame within the screen so that moving up reaches its top.
  auto lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // With a height of 10 at most 9 lines fit; a longer frame keeps 9, and the last of them is
  // replaced by "...".
  size_t max_lines = static_cast<size_t>(std::max(1, io_.live_height() - 1));
  if (lines.size() > max_lines) {
    lines.resize(max_lines);
    lines.back() = "...";
  }
  std::string frame = "\r";
  if (shown_ > 0) frame += "\x1b[" + std::to_string(shown_) + "A";
  frame += "\x1b[J" + join(lines, "\n") + "\n";
  shown_ = lines.size();
  write(frame);
}

void LiveDisplay::write(const std::string& s) const {
  std::fwrite(s.data(), 1, s.size(), io_.out);
  check_output(io_.out, true);
}

}  // namespace zandrel
