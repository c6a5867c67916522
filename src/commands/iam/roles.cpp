// `iam roles`: roles.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

// Column titles for role tables.
FieldsMap role_fields() { return {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}; }

}  // namespace

void add_roles(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("roles", "r", "role", ROLE_COLLECTION, role_fields()));
  Command& add = g.command("add", "Add a new role to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "role");
  auto project = add.uuid("-p,--project-id", {.help = "uuid of the project in which to deploy the role"});
  auto name = name_option(add, "role", "test_role");
  auto description = description_option(add, "role");
  add.handler([uuid, project, name, description](Invocation& inv) {
    // Without --uuid a random UUID4 is used; name and description come from the shared option
    // helpers.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())}, {"name", *name.get()}, {"description", *description.get()}};
    // The project is sent as a bare UUID under "project_id", and only when given.
    if (auto p = project.get()) body["project_id"] = *p;
    add_and_show(inv, ROLE_COLLECTION, body);
  });

  // `update` sends only the fields given on the command line.
  Command& update = g.command("update", "Update role", {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto up_project = update.uuid("-p,--project-id", {.help = "Name of the project in which to deploy the role"});
  auto up_name = update.text("-n,--name", {.help = "Name of the role"});
  auto up_description = update.text("-D,--description", {.help = "Description of the role"});
  update.handler([target, up_project, up_name, up_description](Invocation& inv) {
    auto client = inv.api();
    // With no options the body stays an empty object and the update is still sent.
    Json body = Json::object();
    if (auto v = up_project.get()) body["project_id"] = *v;
    if (auto v = up_name.get()) body["name"] = *v;
    if (auto v = up_description.get()) body["description"] = *v;
    // The target is passed as typed; the updated record that comes back is shown.
    show_data(inv.io(), update_entity(*client, ROLE_COLLECTION, *target.get(), body));
  });
}

}  // namespace zandrel
