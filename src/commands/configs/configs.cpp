// The `configs` group: listing and showing configurations, adding them
// from the environment, deleting one or all of a node's.
#include "commands/configs/configs.hpp"

#include "clients/collections.hpp"
#include "commands/base/entity_group.hpp"

namespace zandrel {

void register_configs(CommandGroup& root) {
  EntityGroupSpec spec = group_spec("configs", "", "config", CONFIG_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Name", "name"},
                                     {"Path", "path"},
                                     {"Mode", "mode"},
                                     {"Owner", "owner"},
                                     {"Group", "group"},
                                     {"Status", "status"}});
  spec.aliases.clear();
  // Its own delete takes a configuration or a whole node.
  spec.add_delete_command = false;
  CommandSpec configs = entity_group_command(spec, add_config_commands);
  configs.lazy = true;
  root.add_command(std::move(configs));
}

}  // namespace zandrel
