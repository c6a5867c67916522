// `compute sets`: node sets, groups of identical nodes.
#include "clients/collections.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/compute/compute.hpp"
#include "commands/compute/machines.hpp"

namespace zandrel {

void add_sets(CommandGroup& compute) {
  auto& g = create_entity_group(compute, group_spec("sets", "s", "set", SET_COLLECTION, set_fields()));
  add_machine_commands(g, kSet);
}

}  // namespace zandrel
