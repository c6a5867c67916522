// `vs values`: value records, each belonging to a variable.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "commands/vs/vs.hpp"
#include "output/table.hpp"
#include "utils/errors.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

// add_values registers the `values` group under vs, with table columns from the listed field
// paths, and attaches `add` and `update`. The handlers capture the option handles by copy and read
// them only when a command runs.
void add_values(CommandGroup& vs) {
  EntityGroupSpec spec = group_spec("values", "", "value", VALUE_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Project", "project_id"},
                                     {"Name", "name"},
                                     {"Variable", "variable_id"},
                                     {"Value", "value"},
                                     {"ReadOnly", "read_only"},
                                     {"Status", "status"}});
  // With no aliases, the group is reachable only as `values`.
  spec.aliases.clear();
  auto& g = create_entity_group(vs, spec);

  Command& add = g.command("add", "Add a new value to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "value");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the value", .required = true});
  auto name = name_option(add, "value", "test_value");
  auto description = description_option(add, "value");
  auto var = add.text("--var", {.help = "UUID of a variable the value belongs to"});
  auto value = add.text("-V,--value", {.help = "value", .default_value = ""});
  add.handler([=](Invocation& inv) {
    // A missing --uuid gets a fresh random v4 UUID. The raw --value text (default "") goes through
    // convert_to_nearest_type before it is stored.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"name", *name.get()},
              {"description", *description.get()},
              {"value", convert_to_nearest_type(*value.get())}};
    // --var is optional. When it is given, it must canonicalize as a UUID or the command fails
    // before any request is made.
    if (auto v = var.get()) {
      // It becomes a path segment of the reference.
      auto id = canonical_uuid(*v);
      if (!id) throw CommandError("Variable " + *v + " is not a valid UUID");
      // The variable is stored as a reference into the variables collection, not as the typed
      // text.
      body["variable"] = ref(VARIABLE_COLLECTION, *id);
    }
    add_and_show(inv, VALUE_COLLECTION, body);
  });

  Command& update = g.command("update", "Update value", {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto new_project = update.uuid("-p,--project-id", {.help = "Name of the project in which to deploy the value"});
  auto new_name = update.text("-n,--name", {.help = "Name of the value"});
  auto new_description = update.text("-D,--description", {.help = "Description of the value"});
  auto new_value = update.text("-V,--value", {.help = "value"});
  auto new_variable = update.text("-v,--variable", {.help = "uuid of the variable"});
  // Only the options actually given are put into the body. For example, `update X -n foo` sends
  // just {"name": "foo"} for record X.
  update.handler([=](Invocation& inv) {
    Json body = Json::object();
    if (auto v = new_project.get()) body["project_id"] = *v;
    if (auto v = new_name.get()) body["name"] = *v;
    if (auto v = new_description.get()) body["description"] = *v;
    if (auto v = new_value.get()) body["value"] = convert_to_nearest_type(*v);
    // Here the variable is sent as typed, with no UUID check and no ref() wrapping as in `add`.
    if (auto v = new_variable.get()) body["variable"] = *v;
    auto client = inv.api();
    // The target is a required argument, so dereferencing its value cannot hit an empty optional.
    show_data(inv.io(), update_entity(*client, VALUE_COLLECTION, *target.get(), body));
  });
}

}  // namespace zandrel
