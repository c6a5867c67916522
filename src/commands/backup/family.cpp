// The backup commands work on libvirt and local files only: no
// configuration file, no realm.
#include "commands/backup/backup.hpp"

namespace zandrel {

void register_backup(CommandGroup& root) {
  add_backup(root);
  add_backup_decrypt(root);
}

}  // namespace zandrel
