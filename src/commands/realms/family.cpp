// Registration of the `realms` group on the root.
#include "commands/realms/realms.hpp"

namespace zandrel {

void register_realms(CommandGroup& root) {
  root.add_command({.name = "realms", .help = "Manage realms", .is_group = true, .lazy = true, .build = [](Command& c) {
                      auto& g = static_cast<CommandGroup&>(c);
                      add_realms_ssh(g);
                      add_realms_list(g);
                      add_realms_add(g);
                      add_realms_delete(g);
                    }});
}

}  // namespace zandrel
