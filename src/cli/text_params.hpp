// Text values that must be UTF-8 before they reach a file or a request.
#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace zandrel {

// Refuses (usage error naming the option) a value of the command's text
// options and arguments that is not valid UTF-8: such text can be written
// to no YAML or JSON file and sent in no request. `only` limits the check to
// the parameters so named (long option, or argument in capitals).
void require_utf8_values(const Command& cmd, const std::vector<std::string>& only = {});

}  // namespace zandrel
