// `cn`: compute nodes, created from a size and an image, updated, or added
// or updated in one idempotent step; each can wait until the node is active.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/compute/compute.hpp"
#include "commands/compute/machines.hpp"
#include "output/table.hpp"

namespace zandrel {

namespace {

void add_node_commands(CommandGroup& g) {
  add_machine_commands(g, kNode);

  Command& upsert = g.command("add-or-update", "Add a new node or update an existing one");
  auto o = machine_add_options(upsert, kNode);
  upsert.handler([o](Invocation& inv) {
    auto client = inv.api();
    auto uuid = o.uuid.get();
    auto existing = uuid ? find_entity(*client, kNode.collection, *uuid) : std::nullopt;
    if (!existing) {
      create_machine(inv, *client, o, kNode, uuid.value_or(random_uuid4()));
      return;
    }
    // The options' values, defaults included, replace the node's size and
    // disk; its project stays.
    Json body{{"cores", *o.cores.get()},
              {"ram", *o.ram.get()},
              {"name", *o.name.get()},
              {"description", *o.description.get()},
              {"disk_spec", root_disk_spec(*o.root_disk.get(), *o.image.get())}};
    Json updated = update_entity(*client, kNode.collection, *uuid, body);
    if (o.wait.value_or(false))
      updated = wait_until_active(inv.io(), *client, kNode.collection, updated, kNode.entity);
    show_data(inv.io(), updated);
  });
}

}  // namespace

CommandSpec nodes_command(std::vector<std::string> aliases) {
  EntityGroupSpec spec = group_spec("cn", "", "node", NODE_COLLECTION, node_fields());
  spec.aliases = std::move(aliases);
  return entity_group_command(spec, add_node_commands);
}

}  // namespace zandrel
