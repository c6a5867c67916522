// A bar that fills over a fixed number of timed steps, for waits whose end
// the program cannot observe.
#pragma once
#include <string>

#include "output/io.hpp"

namespace zandrel {

// "{title} [####      ] {done}/{steps}" redrawn in place on a terminal;
// elsewhere only the title line. Pauses `step_seconds` per step.
void timed_progress(const Io& io, const std::string& title, int steps, double step_seconds);

}  // namespace zandrel
