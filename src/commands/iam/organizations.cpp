// `iam organizations`: organizations of the installation.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

// List columns: header text mapped to field name.
FieldsMap organization_fields() { return {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}; }

}  // namespace

void add_organizations(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("organizations", "o", "organization", ORGANIZATION_COLLECTION,
                                                organization_fields()));
  Command& add = g.command("add", "Add a new organization to the Zandrel installation", {"a"});
  // The name defaults to "test_name".
  auto o = common_add_options(add, "organization", "test_name");
  add.handler([o](Invocation& inv) {
    // The body holds only the common fields.
    Json body = o.body();
    add_and_show(inv, ORGANIZATION_COLLECTION, body);
  });
}

}  // namespace zandrel
