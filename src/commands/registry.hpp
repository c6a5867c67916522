#pragma once
#include "cli/command.hpp"

namespace zandrel {

void register_iam(CommandGroup& root);
void register_build(CommandGroup& root);
void register_dumphelp(CommandGroup& root);

}  // namespace zandrel
