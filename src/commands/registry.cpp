// The top-level commands, in the order of registration (help lists them
// sorted by name). Each family's body is built only when it is invoked.
#include "cli/app.hpp"
#include "commands/registry.hpp"

namespace zandrel {

void register_all_commands(CommandGroup& root) {
  register_iam(root);
  register_build(root);
  register_settings(root);
  register_version_commands(root);
  register_dumphelp(root);
}

}  // namespace zandrel
