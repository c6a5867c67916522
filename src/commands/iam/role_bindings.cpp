// `iam role_bindings`: bindings of roles to users.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

// Column titles for role binding tables.
FieldsMap role_binding_fields() { return {{"UUID", "uuid"}, {"Role", "role"}, {"User", "user"}, {"Status", "status"}}; }

}  // namespace

void add_role_bindings(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("role_bindings", "rb", "role_binding", ROLE_BINDING_COLLECTION,
                                                role_binding_fields()));
  Command& add = g.command("add", "Add a new role_binding to the Zandrel installation");
  auto uuid = uuid_option(add, "role_binding");
  // Unlike a permission binding, a role binding may have no project.
  auto project = add.uuid("-p,--project-id", {.help = "UUID of the project in which to deploy the role_binding"});
  auto user = add.uuid("--user", {.help = "user uuid", .required = true});
  auto role = add.uuid("--role", {.help = "role uuid", .required = true});
  add.handler([uuid, project, user, role](Invocation& inv) {
    // A missing --uuid falls back to a random UUID4; role and user go in as references into their
    // collections.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"role", ref(ROLE_COLLECTION, *role.get())},
              {"user", ref(USER_COLLECTION, *user.get())}};
    // The project is added only when given. It is a reference under "project", not a bare
    // "project_id".
    if (auto p = project.get()) body["project"] = ref(PROJECT_COLLECTION, *p);
    add_and_show(inv, ROLE_BINDING_COLLECTION, body);
  });
}

}  // namespace zandrel
