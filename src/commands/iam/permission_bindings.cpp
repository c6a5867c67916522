// `iam permission_bindings`: bindings of permissions to roles.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

// Table column titles paired with the record keys they show; the map goes into the group spec for
// the generic entity commands.
FieldsMap permission_binding_fields() { return {{"UUID", "uuid"}, {"Role", "role"}, {"Permission", "permission"}}; }

}  // namespace

void add_permission_bindings(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("permission_bindings", "pb", "permission_binding",
                                                PERMISSION_BINDING_COLLECTION, permission_binding_fields()));
  // The generic group has no `add` for bindings, so it is built here with the short alias "a".
  Command& add = g.command("add", "Add a new permission_binding to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "permission_binding");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the permission_binding", .required = true});
  auto role = add.uuid("--role", {.help = "role uuid", .required = true});
  auto permission = add.uuid("--permission", {.help = "permission uuid", .required = true});
  add.handler([uuid, project, role, permission](Invocation& inv) {
    // Without --uuid a fresh random UUID4 is used. Role and permission are stored as references
    // built by ref into their own collections. The project goes in as the bare UUID under
    // "project_id".
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"role", ref(ROLE_COLLECTION, *role.get())},
              {"permission", ref(PERMISSION_COLLECTION, *permission.get())}};
    add_and_show(inv, PERMISSION_BINDING_COLLECTION, body);
  });
}

}  // namespace zandrel
