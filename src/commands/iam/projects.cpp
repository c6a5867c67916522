// `iam projects`: projects, each inside an organization.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

// Column titles for project tables.
FieldsMap project_fields() {
  return {{"UUID", "uuid"}, {"Name", "name"}, {"Organization", "organization"}, {"Status", "status"}};
}

}  // namespace

void add_projects(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("projects", "pr", "project", PROJECT_COLLECTION, project_fields()));
  Command& add = g.command("add", "Add a new project to the Zandrel installation");
  auto o = common_add_options(add, "project", "test-project");
  // Every project needs a parent organization, so this option is required.
  auto org = add.uuid("-o,--organization", {.help = "uuid of parent organization", .required = true});
  add.handler([o, org](Invocation& inv) {
    Json body = o.body();
    // The organization reference is added after the common body is built, so it is the value that
    // is sent.
    body["organization"] = ref(ORGANIZATION_COLLECTION, *org.get());
    add_and_show(inv, PROJECT_COLLECTION, body);
  });
}

}  // namespace zandrel
