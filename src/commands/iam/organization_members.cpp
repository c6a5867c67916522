// `iam organization_members`: members of an organization, each a user with a role.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

FieldsMap organization_member_fields() {
  return {{"UUID", "uuid"}, {"Organization", "organization"}, {"User", "user"}, {"Role", "role"}};
}

}  // namespace

void add_organization_members(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("organization_members", "om", "organization_member",
                                                ORGANIZATION_MEMBER_COLLECTION, organization_member_fields(),
                                                {"organization"}));
  Command& add = g.command("add", "Add a new organization_member to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "organization_member");
  auto org = add.uuid("-o,--organization-uuid", {.help = "organization uuid", .required = true});
  auto user = add.uuid("--user", {.help = "user uuid", .required = true});
  // The role is optional and has no default; without it no role field is sent.
  auto role = add.choice("-r,--role", {"MEMBER", "OWNER"});
  add.handler([uuid, org, user, role](Invocation& inv) {
    // The user goes as a reference to the user collection; without --uuid a random v4 UUID is
    // used.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())}, {"user", ref(USER_COLLECTION, *user.get())}};
    if (auto r = role.get()) body["role"] = to_upper(*r);
    // The collection path is filled with the organization uuid, so the member is created under
    // that organization.
    add_and_show(inv, fill_collection(ORGANIZATION_MEMBER_COLLECTION, {{"organization_uuid", *org.get()}}), body);
  });
}

}  // namespace zandrel
