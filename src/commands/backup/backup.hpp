// The backup family: `backup` and `backup-decrypt`, one per file.
#pragma once
#include "cli/command.hpp"
#include "backup/file_crypto.hpp"

namespace zandrel {

// The key and IV from the environment; a bad environment is a usage error.
EncryptionCreds encryption_from_env();

void add_backup(CommandGroup& root);
void add_backup_decrypt(CommandGroup& root);

}  // namespace zandrel
