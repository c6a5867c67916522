// The backup family: `backup` and `backup-decrypt`, one per file.
#pragma once
#include "cli/command.hpp"

namespace zandrel {

void add_backup(CommandGroup& root);
void add_backup_decrypt(CommandGroup& root);

}  // namespace zandrel
