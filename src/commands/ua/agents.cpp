// `ua`: read-only views of the universal agents on nodes, the resources
// they hold and the resources they are to hold.
#include "clients/collections.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"

namespace zandrel {

namespace {

// Takes the spec by value and turns off only the delete command, leaving every other setting as it
// was.
EntityGroupSpec read_only(EntityGroupSpec spec) {
  spec.add_delete_command = false;
  return spec;
}

// The cast to CommandGroup relies on register_ua registering "ua" with is_group true.
void build_ua(Command& node) {
  auto& ua = static_cast<CommandGroup&>(node);
  // Each group gets a name, a short name ("a", "r" or "t"), a singular noun, a collection and its
  // table columns as header and field pairs.
  create_entity_group(ua, read_only(group_spec("agents", "a", "agent", AGENT_COLLECTION,
                                               {{"UUID", "uuid"},
                                                {"Name", "name"},
                                                {"Node", "node"},
                                                {"Capabilities", "capabilities"},
                                                {"Facts", "facts"},
                                                {"Status", "status"}})));
  create_entity_group(ua, read_only(group_spec("resources", "r", "resource", ACTUAL_RESOURCE_COLLECTION,
                                               {{"UUID", "uuid"},
                                                {"Kind", "kind"},
                                                {"Node", "node"},
                                                {"Res_UUID", "res_uuid"},
                                                {"Hash", "hash"},
                                                {"Full_Hash", "full_hash"},
                                                {"Status", "status"}})));
  // Node and Agent go through text_or_empty, unlike the plain field names of the other two groups;
  // the remaining columns are read directly.
  create_entity_group(ua, read_only(group_spec("target_resources", "t", "target_resource", TARGET_RESOURCE_COLLECTION,
                                               {{"UUID", "uuid"},
                                                {"Kind", "kind"},
                                                {"Node", text_or_empty("node")},
                                                {"Agent", text_or_empty("agent")},
                                                {"Res_UUID", "res_uuid"},
                                                {"Hash", "hash"},
                                                {"Full_Hash", "full_hash"},
                                                {"Status", "status"}})));
}

}  // namespace

// Registered as a lazy group; its three entity groups are created by build_ua.
void register_ua(CommandGroup& root) {
  root.add_command(
      {.name = "ua", .help = "ua group in the Zandrel installation", .is_group = true, .lazy = true, .build = build_ua});
}

}  // namespace zandrel
