#pragma once
#include "cli/command.hpp"

namespace zandrel {

void register_iam(CommandGroup& root);
void register_build(CommandGroup& root);
void register_settings(CommandGroup& root);
void register_version_commands(CommandGroup& root);  // version, latest, get-version
void register_dumphelp(CommandGroup& root);

}  // namespace zandrel
