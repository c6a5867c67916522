// The backup commands work on libvirt and local files only: no
// configuration file, no realm.
#include "commands/backup/backup.hpp"

#include "utils/errors.hpp"

namespace zandrel {

EncryptionCreds encryption_from_env() {
  try {
    EncryptionCreds::validate_env();
  } catch (const ValueError&) {
    throw UsageError(
        "Define environment variables CRV_DEV_BACKUP_KEY and CRV_DEV_BACKUP_IV. Key and IV must be greater or equal "
        "than 6 bytes and less or equal to 16 bytes.");
  }
  return EncryptionCreds::from_env();
}

void register_backup(CommandGroup& root) {
  add_backup(root);
  add_backup_decrypt(root);
}

}  // namespace zandrel
