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
  Command& add = g.command("add", "Add a new node to the Zandrel installation", {"a"});
  auto a = machine_add_options(add, kNode);
  add.handler([a](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    create_machine(*client, a, kNode, a.uuid.get().value_or(random_uuid4()));
  });

  Command& update = g.command("update", "Update an existing node", {"u"});
  auto u = machine_update_options(update, kNode, "the node");
  auto wait = update.flag("--wait", {.help = kNode.wait_help});
  update.handler([u, wait](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    Json updated = update_machine(*client, u, kNode);
    if (wait.value_or(false)) updated = wait_until_active(*client, kNode.collection, updated, kNode.entity);
    show_data(updated);
  });

  Command& upsert = g.command("add-or-update", "Add a new node or update an existing one");
  auto o = machine_add_options(upsert, kNode);
  upsert.handler([o](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    auto uuid = o.uuid.get();
    auto existing = uuid ? find_entity(*client, kNode.collection, *uuid) : std::nullopt;
    if (!existing) {
      create_machine(*client, o, kNode, uuid.value_or(random_uuid4()));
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
    if (o.wait.value_or(false)) updated = wait_until_active(*client, kNode.collection, updated, kNode.entity);
    show_data(updated);
  });
}

}  // namespace

CommandSpec nodes_command(std::vector<std::string> aliases) {
  EntityGroupSpec spec = group_spec("cn", "", "node", NODE_COLLECTION, node_fields());
  spec.aliases = std::move(aliases);
  return entity_group_command(spec, add_node_commands);
}

}  // namespace zandrel
