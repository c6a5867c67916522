// `iam clients`: clients of the identity service.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

// List columns: header text mapped to field name.
FieldsMap client_fields() {
  return {{"UUID", "uuid"}, {"Name", "name"}, {"Client ID", "client_id"}, {"Status", "status"}};
}

}  // namespace

void add_clients(CommandGroup& iam) {
  auto& g = create_entity_group(iam, group_spec("clients", "c", "client", CLIENT_COLLECTION, client_fields()));
  Command& add = g.command("add", "Add a new client to the Zandrel installation", {"a"});
  // o.body() supplies the common fields; the handler adds the client-specific ones.
  auto o = common_add_options(add, "client", "test_client");
  auto project = add.uuid("-p,--project-id", {.help = "Name of the project in which to deploy the client", .required = true});
  auto client_id = add.text("--client-id", {.help = "client_id", .required = true});
  auto secret = add.text("--secret", {.help = "secret", .required = true});
  // Only HS256 or RS256 are accepted; HS256 is the default.
  auto algorithm = add.choice("-s,--signature-algorithm", {"HS256", "RS256"},
                              {.help = "signature-algorithm", .default_value = "HS256", .show_default = true});
  add.handler([o, project, client_id, secret, algorithm](Invocation& inv) {
    Json body = o.body();
    body["project_id"] = *project.get();
    body["client_id"] = *client_id.get();
    body["secret"] = *secret.get();
    // The algorithm is sent as an object with a "kind" key, not as a plain string.
    body["signature_algorithm"] = Json{{"kind", *algorithm.get()}};
    add_and_show(inv, CLIENT_COLLECTION, body);
  });
}

}  // namespace zandrel
