/*
 * Multiplies every pause length by the cached factor, and pause_for sleeps only when the product
 * is positive.
 */
#include "utils/pause.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace zandrel {

double pause_scale() {
  static const double factor = [] {
    const char* v = std::getenv("ZANDREL_PAUSE_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double f = std::strtod(v, &end);
    // Trailing characters, infinities, NaN, zero and negative values all fall back to 1.
    if (*end != '\0' || !std::isfinite(f) || f <= 0) return 1.0;
    return f;
  }();
  return factor;
}

double scaled(double seconds) { return seconds * pause_scale(); }

void pause_for(double seconds) {
  double s = scaled(seconds);
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace zandrel
