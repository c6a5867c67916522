// Suggestions for mistyped command and option names.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// The candidate nearest to `typed` by edit distance (a swap of two
// neighbours counts as one edit), when it is near enough to be a typo: at
// most one edit for words of three or four characters, two for longer ones,
// none for shorter ones.
// Ties go to the earlier candidate. Empty when none is near.
std::string closest_match(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace zandrel
