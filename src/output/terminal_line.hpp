// The line a spinner (output/status.hpp) draws on. While one runs, each
// line written through echo() first clears it, under the one lock that the
// spinner also draws under, so that neither writes over the other; the
// spinner draws again on its next frame, below the new line.
#pragma once
#include <cstdio>
#include <mutex>

namespace zandrel {

// Returns the stream of the spinner it replaces (a spinner inside another
// gives it back when it ends); nullptr when none runs.
std::FILE* set_spinner_stream(std::FILE* stream);
std::mutex& terminal_line_mutex();

}  // namespace zandrel
