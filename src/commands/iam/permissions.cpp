// `iam permissions`: permissions, and the permissions bound to a role.
#include <algorithm>

#include "commands/iam/iam.hpp"
#include "commands/base/template_output.hpp"
#include "template/template_engine.hpp"

namespace zandrel {

namespace {

// Column titles for permission tables, used by the generic group and again by the `role` listing.
FieldsMap permission_fields() { return {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}; }

}  // namespace

void add_permissions(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("permissions", "p", "permission", PERMISSION_COLLECTION,
                                                permission_fields()));
  Command& add = g.command("add", "Add a new permission to the Zandrel installation", {"a"});
  // The shared add options are registered here; o.body() later turns their values into the request
  // body.
  auto o = common_add_options(add, "permission", "test_permission");
  add.handler([o](Invocation& inv) {
    Json body = o.body();
    add_and_show(inv, PERMISSION_COLLECTION, body);
  });

  // `role` resolves one role, follows the permission bindings that name it and prints the
  // permissions they point to.
  Command& role = g.command("role", "List permissions bound to a role", {"r"});
  auto role_arg = role.argument("role", {.help = "role name or uuid", .required = true});
  auto output = output_option(role);
  role.handler([role_arg, output](Invocation& inv) {
    std::string format = output.value_or(DEFAULT_TABLE_FORMAT);
    // The output template is loaded before the client is made, so it is read ahead of any request.
    auto tpl = is_template_output(format) ? load_output_template(format) : nullptr;
    auto client = inv.api();
    // The role argument may be a name or a UUID, but the binding filter always uses the UUID read
    // back from the found role.
    Json found = get_entity(*client, ROLE_COLLECTION, *role_arg.get());
    Json bindings = list_entities(*client, PERMISSION_BINDING_COLLECTION, Json{{"role", text_field(found, "uuid")}});
    Json perms = Json::array();
    if (bindings.is_array())
      for (const auto& b : bindings) perms.push_back(client->get(PERMISSION_COLLECTION, uuid_from_ref(text_field(b, "permission"))));
    // stable_sort orders the rows by name and keeps binding order among equal names.
    std::stable_sort(perms.begin(), perms.end(),
                     [](const Json& a, const Json& b) { return text_field(a, "name") < text_field(b, "name"); });
    if (tpl) print_template(inv.io(), *tpl, perms);
    else print_table(inv.io(), fill_table(perms, permission_fields()), format);
  });
}

}  // namespace zandrel
