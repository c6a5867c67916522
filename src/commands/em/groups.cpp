// The read-only groups of `em`: exports, imports and resources.
#include <tuple>

#include "commands/em/em.hpp"

namespace zandrel {

const FieldsMap& resource_columns() {
  // Built once on first call; every call returns the same object.
  static const FieldsMap columns = {{"UUID", "uuid"},       {"Name", "name"},
                                    {"Kind", "kind"},       {"Full hash", "full_hash"},
                                    {"Status", "status"},   {"Created at", "created_at"},
                                    {"Updated at", "updated_at"}};
  return columns;
}

void add_em_read_groups(CommandGroup& em) {
  const FieldsMap links = {{"UUID", "uuid"}, {"Name", "name"}, {"Kind", "kind"}, {"Link", "link"}, {"Element", "element"}};
  for (auto [group, alias, entity, collection] :
       {std::tuple{"exports", "", "export", EXPORTS_COLLECTION}, std::tuple{"imports", "i", "import", IMPORTS_COLLECTION}}) {
    EntityGroupSpec spec = group_spec(group, alias, entity, collection, links);
    // An empty alias string means `exports` gets no alias at all, while `imports` keeps `i`.
    if (!*alias) spec.aliases.clear();
    spec.add_delete_command = false;
    create_entity_group(em, spec);
  }
  // Resources use the full column set, including timestamps, and the alias `r`. Like exports and
  // imports, they get no delete command.
  EntityGroupSpec resources = group_spec("resources", "r", "resource", RESOURCE_COLLECTION,
                                         resource_columns());
  resources.add_delete_command = false;
  create_entity_group(em, resources);
}

}  // namespace zandrel
