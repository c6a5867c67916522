// A single-choice menu. On a terminal the options are listed under the
// title and chosen with the arrow keys and Enter; otherwise they are listed
// with numbers and one answer line (a number or an option's text) is read.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "output/terminal.hpp"

namespace zandrel {

struct SelectOptions {
  std::size_t initial = 0;  // the option marked at the start
  term::TermIO io{};
};

// The index of the chosen option, or nothing when the user cancels (Escape
// or q on a terminal, an empty answer line otherwise) or there is nothing
// to choose. Ctrl-C and the end of input throw Abort.
std::optional<std::size_t> select_one(const std::string& title, const std::vector<std::string>& options,
                                      const SelectOptions& opts = {});

}  // namespace zandrel
