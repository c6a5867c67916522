// `compute sets`: node sets, groups of identical nodes.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/compute/compute.hpp"
#include "commands/compute/machines.hpp"
#include "output/table.hpp"

namespace zandrel {

void add_sets(CommandGroup& compute) {
  auto& g = create_entity_group(compute, group_spec("sets", "s", "set", SET_COLLECTION, set_fields()));
  Command& add = g.command("add", "Add a new set to the Zandrel installation", {"a"});
  auto a = machine_add_options(add, kSet);
  add.handler([a](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    create_machine(*client, a, kSet, a.uuid.get().value_or(random_uuid4()));
  });

  Command& update = g.command("update", "Update an existing set", {"u"});
  auto u = machine_update_options(update, kSet, "the set");
  update.handler([u](Invocation& inv) {
    auto client = get_user_api_client(inv.obj().auth_data);
    show_data(update_machine(*client, u, kSet));
  });
}

}  // namespace zandrel
