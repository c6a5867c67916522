// The `vs` group (profiles, values, variables) and the variable group `vv`
// also registered at the top level.
#include "commands/vs/vs.hpp"

#include "clients/entities.hpp"
#include "commands/base/records.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

void build_vs(Command& node) {
  // The node is the one registered with .is_group in register_vs, which makes the downcast hold.
  auto& vs = static_cast<CommandGroup&>(node);
  add_profiles(vs);
  add_values(vs);
  // Under vs the variable group also answers to v, variables and vars.
  vs.add_command(variables_command({"v", "variables", "vars"}));
}

}  // namespace

std::string first_named(CollectionBaseClient& client, const char* collection, const std::string& uuid_or_name,
                        const std::string& what) {
  // A UUID-shaped argument is returned unchanged, without checking that such a record exists.
  if (is_valid_uuid(uuid_or_name)) return uuid_or_name;
  Json found = list_entities(client, collection, Json{{"name", uuid_or_name}});
  if (!found.is_array() || found.empty()) throw CommandError(what + " with name " + uuid_or_name + " not found");
  // With several records of that name, the first one listed is used.
  return text_field(found[0], "uuid");
}

void register_vs(CommandGroup& root) {
  root.add_command({.name = "vs", .help = "vs group in the Zandrel installation", .is_group = true, .lazy = true,
                    .build = build_vs});
  // The top-level `vv` has no aliases and, like `vs`, is lazy.
  CommandSpec vv = variables_command({});
  vv.lazy = true;
  root.add_command(std::move(vv));
}

}  // namespace zandrel
