/*
 * Sleeps through a fixed number of steps, redrawing a 30-cell bar on a terminal after each one, or
 * printing only the title elsewhere.
 */
#include "output/progress_bar.hpp"

#include "output/console.hpp"
#include "utils/pause.hpp"

namespace zandrel {

namespace {

constexpr int BAR_WIDTH = 30;

std::string bar_line(const std::string& title, int done, int steps) {
  // Filled cells scale done to the bar: 5 of 20 steps gives 7; zero steps shows a full bar.
  int filled = steps > 0 ? done * BAR_WIDTH / steps : BAR_WIDTH;
  return title + " [" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, ' ') + "] " + std::to_string(done) +
         "/" + std::to_string(steps);
}

}  // namespace

void timed_progress(const Io& io, const std::string& title, int steps, double step_seconds) {
  if (!io.out_terminal) echo(io, title);
  // Runs steps + 1 times, so 0/steps shows first and no pause follows the last step.
  for (int done = 0; done <= steps; ++done) {
    if (io.out_terminal) {
      std::fputs(("\r\033[2K" + bar_line(title, done, steps)).c_str(), io.out);
      check_output(io.out, true);
    }
    if (done < steps) pause_for(step_seconds);
  }
  if (io.out_terminal) std::fputs("\n", io.out);
}

}  // namespace zandrel
