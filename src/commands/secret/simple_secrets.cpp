// `secret certificates`, `passwords` and `rsa_keys`: records created and
// updated with identifiers, names and descriptions only.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/secret/secret.hpp"
#include "output/table.hpp"

namespace zandrel {

namespace {

struct SecretKind {
  const char* group;
  const char* alias;
  const char* entity;
  const char* collection;
  FieldsMap fields;
};

void add_secret_group(CommandGroup& secret, const SecretKind& kind) {
  auto& g = create_entity_group(secret, group_spec(kind.group, kind.alias, kind.entity, kind.collection, kind.fields));
  const std::string entity = kind.entity;
  const std::string collection = kind.collection;
  const std::string project_help = "Name of the project in which to deploy the " + entity;

  Command& add = g.command("add", "Add a new " + entity + " to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, entity);
  auto project = add.uuid("-p,--project-id", {.help = project_help, .required = true});
  auto name = name_option(add, entity, "test_" + entity);
  auto description = description_option(add, entity);
  add.handler([=](Invocation& inv) {
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"name", *name.get()},
              {"description", *description.get()}};
    add_and_show(inv, collection, body);
  });

  Command& update = g.command("update", "Update " + entity, {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto new_project = update.uuid("-p,--project-id", {.help = project_help});
  auto new_name = update.text("-n,--name", {.help = "Name of the " + entity});
  auto new_description = update.text("-D,--description", {.help = "Description of the " + entity});
  update.handler([=](Invocation& inv) {
    // Sent even when empty.
    Json body = Json::object();
    if (auto v = new_project.get()) body["project_id"] = *v;
    if (auto v = new_name.get()) body["name"] = *v;
    if (auto v = new_description.get()) body["description"] = *v;
    auto client = inv.api();
    show_data(inv.io(), update_entity(*client, collection, *target.get(), body));
  });
}

}  // namespace

void add_simple_secrets(CommandGroup& secret) {
  add_secret_group(secret, {"certificates", "c", "certificate", CERTIFICATE_COLLECTION,
                            {{"UUID", "uuid"},
                             {"Project", "project_id"},
                             {"Name", "name"},
                             {"Email", "email"},
                             {"Certificate", "certificate"},
                             {"Status", "status"}}});
  add_secret_group(secret, {"passwords", "p", "password", PASSWORD_COLLECTION,
                            {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Method", "method"},
                             {"Status", "status"}}});
  add_secret_group(secret, {"rsa_keys", "r", "rsa_key", RSA_KEY_COLLECTION,
                            {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Status", "status"}}});
}

}  // namespace zandrel
