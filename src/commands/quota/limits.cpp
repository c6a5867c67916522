// `limits`: quota limits per project and resource.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "output/table.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

// Adds "add" and "update" to the limits group. The option handles are captured by value, and each
// one is read only when its handler runs.
void add_limit_commands(CommandGroup& g) {
  Command& add = g.command("add", "Add a new limit", {"a"});
  auto uuid = uuid_option(add, "limit");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the limit", .required = true});
  auto resource = add.text("-r,--resource-name", {.help = "Resource name of the limit", .required = true});
  auto field = add.text("-f,--field-name", {.help = "Resource field name of the limit"});
  auto limit = add.integer("-l,--limit", {.required = true});
  add.handler([=](Invocation& inv) {
    // Project, resource and limit are required options, so their values are dereferenced without a
    // check; uuid falls back to a fresh random one.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"resource_name", *resource.get()},
              {"limit", *limit.get()}};
    // field_name is left out of the body entirely when it is not given, rather than sent as null.
    if (auto f = field.get()) body["field_name"] = *f;
    add_and_show(inv, LIMIT_COLLECTION, body);
  });

  Command& update = g.command("update", "Update limit", {"u"});
  auto target = update.uuid("uuid", {.required = true});
  auto new_project = update.uuid("-p,--project-id", {.help = "Uuid of the project"});
  auto new_resource = update.text("-r,--resource-name", {.help = "Resource name of the limit"});
  auto new_limit = update.integer("-l,--limit");
  update.handler([=](Invocation& inv) {
    // Only the options actually given go into the update, so omitted fields keep their stored
    // values.
    Json body = Json::object();
    if (auto v = new_project.get()) body["project_id"] = *v;
    if (auto v = new_resource.get()) body["resource_name"] = *v;
    if (auto v = new_limit.get()) body["limit"] = *v;
    // An update with no options is rejected as a usage error before any API client is created.
    if (body.empty()) throw UsageError("At least one option to update must be provided.");
    auto client = inv.api();
    // Shows the record as returned by the update call.
    show_data(inv.io(), update_entity(*client, LIMIT_COLLECTION, *target.get(), body));
  });
}

}  // namespace

void register_limits(CommandGroup& root) {
  // The group is "limits" with alias "q". Each pair maps a table header to the record field shown
  // under it.
  EntityGroupSpec spec = group_spec("limits", "q", "limit", LIMIT_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Project", "project_id"},
                                     {"Resource Name", "resource_name"},
                                     {"Field Name", "field_name"},
                                     {"Limit", "limit"}});
  // Also gives the group a clear command alongside the generic ones.
  spec.add_clear_command = true;
  CommandSpec limits = entity_group_command(spec, add_limit_commands);
  // Lazy, so the group's commands are built only when "limits" is invoked.
  limits.lazy = true;
  root.add_command(std::move(limits));
}

}  // namespace zandrel
