// `iam idps`: identity providers.
#include "commands/iam/iam.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

namespace {

FieldsMap idp_fields() {
  return {{"UUID", "uuid"}, {"Name", "name"}, {"Scope", "scope"}, {"Iam_client", "iam_client"}, {"Status", "status"}};
}

}  // namespace

void add_idps(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("idps", "i", "idp", IDP_COLLECTION, idp_fields()));
  Command& add = g.command("add", "Add a new idp to the Zandrel installation", {"a"});
  auto o = common_add_options(add, "idp", "test_idp");
  auto project = add.uuid("-p,--project-id", {.help = "Uuid of the project", .required = true});
  auto iam_client = add.uuid("-i,--iam-client", {.help = "Uuid of iam_client", .required = true});
  auto scope = add.text("--scope", {.help = "scope"});
  // The flag's default text is "true", matching the value_or(true) below.
  auto nonce_required = add.flag("--nonce_required", {.default_value = "true"});
  auto callback = add.text("--callback", {.help = "JSON string for callbacks", .required = true});
  add.handler([o, project, iam_client, scope, nonce_required, callback](Invocation& inv) {
    Json parsed;
    // The callback is parsed before the body is built; invalid JSON prints an error and returns
    // without sending anything.
    try {
      parsed = parse_json(*callback.get(), "the callback");
    } catch (const ValueError&) {
      echo_err(inv.io(), "Error: Invalid JSON string: '" + *callback.get() + "'");
      return;
    }
    Json body = o.body();
    body["project_id"] = *project.get();
    // The client is sent as a reference built by ref, not as a bare uuid.
    body["iam_client"] = ref(CLIENT_COLLECTION, *iam_client.get());
    body["nonce_required"] = nonce_required.value_or(true);
    body["callback"] = parsed;
    // Scope is sent only when it was given.
    if (auto s = scope.get()) body["scope"] = *s;
    add_and_show(inv, IDP_COLLECTION, body);
  });
}

}  // namespace zandrel
