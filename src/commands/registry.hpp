// Every top-level command family, for the root command.
#pragma once

#include "cli/command.hpp"

namespace zandrel {

// Registers every top-level command into the root group (lazily built).
void register_all_commands(CommandGroup& root);

}  // namespace zandrel
