// The list/show/delete/clear group of one platform collection, which each
// resource family extends with its own add, update and action commands.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "output/table.hpp"
#include "utils/json.hpp"

namespace zandrel {

// Values of the options a list command received beyond its own: the parent
// UUIDs ("{parent}_uuid") and the extra options, by key.
using OptionValues = std::map<std::string, Json>;
using PostFetchHandler = std::function<Json(Json entities, const OptionValues& values)>;

// A further option of `list`: `declare` adds it to the command and returns
// how to read its value once parsed.
struct ExtraOption {
  std::string key;
  std::function<std::function<Json()>(Command&)> declare;
};

struct EntityGroupSpec {
  std::string entity_name;
  std::string entity_collection;
  FieldsMap fields_map;
  std::string group_name;  // default "{entity_name}s"
  std::string help;        // default "Manage {entity_name}s in the Zandrel installation"
  std::vector<std::string> aliases;
  bool add_list_command = true;
  bool add_show_command = true;
  bool add_delete_command = true;
  bool add_clear_command = false;
  std::vector<std::string> parents;
  PostFetchHandler post_fetch_handler;
  std::vector<ExtraOption> extra_options;
};

// The usual spec: a group named `group` with one short alias, over the
// records of `collection` shown with `fields`.
EntityGroupSpec group_spec(const std::string& group, const std::string& alias, const std::string& entity,
                           const char* collection, FieldsMap fields, std::vector<std::string> parents = {});

CommandGroup& create_entity_group(CommandGroup& parent, const EntityGroupSpec& spec);
// The list/show/delete/clear commands of `spec` added to an existing group,
// for a family whose own group is the entity group (e.g. `repo`).
void add_entity_commands(CommandGroup& group, const EntityGroupSpec& spec);

// The same group as a command to register, for groups that sit under more
// than one parent (the root and a family group): the generic commands, then
// `extend` adds the family's own. Set `lazy` when registering at the top.
CommandSpec entity_group_command(const EntityGroupSpec& spec, GroupBuilder extend = {});

// The `--output`/`-o` option shared by the commands that print records.
Opt<std::string> output_option(Command& cmd);

// One required "--{parent}-uuid" option per parent; `values` receives
// "{parent}_uuid" -> UUID for filling the collection path.
using ParentOptions = std::vector<std::pair<std::string, Opt<std::string>>>;
ParentOptions parent_options(Command& cmd, const std::vector<std::string>& parents);
std::map<std::string, std::string> parent_values(const ParentOptions& opts);

}  // namespace zandrel
