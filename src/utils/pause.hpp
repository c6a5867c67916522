// Pauses and time-outs of polling loops. ZANDREL_PAUSE_SCALE multiplies
// every one of them (default 1), so tests can run the real loops quickly.
#pragma once

namespace zandrel {

// The factor read once from ZANDREL_PAUSE_SCALE (a positive number; 1 when
// unset or malformed).
double pause_scale();
// `seconds` multiplied by the factor.
double scaled(double seconds);
// Sleeps `seconds` multiplied by the factor.
void pause_for(double seconds);

}  // namespace zandrel
