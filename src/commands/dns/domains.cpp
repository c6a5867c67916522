// `dns domains`: domains, optionally synchronised to the ecosystem.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/dns/dns.hpp"
#include "output/table.hpp"

namespace zandrel {

// Adds the generic domain commands through create_entity_group, then its own add and update.
void add_domains(CommandGroup& dns) {
  auto& g = create_entity_group(dns, group_spec("domains", "d", "domain", DOMAIN_COLLECTION,
                                                {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}}));
  const std::string sync_help = "Sync the domain to the ecosystem";

  Command& add = g.command("add", "Add a new domain", {"a"});
  auto uuid = uuid_option(add, "domain");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the domain", .required = true});
  auto name = name_option(add, "domain", "example_domain");
  auto sync = add.flag("-s,--sync-to-ecosystem", {.help = sync_help});
  add.handler([=](Invocation& inv) {
    // Without --uuid a random UUID4 is used, and synchronisation is off unless the flag is given.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"name", *name.get()},
              {"sync_to_ecosystem", sync.value_or(false)}};
    add_and_show(inv, DOMAIN_COLLECTION, body);
  });

  Command& update = g.command("update", "Update domain", {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto new_name = update.text("-n,--name", {.help = "Name of the domain"});
  // The flag can only switch synchronisation on.
  auto new_sync = update.flag("-s,--sync-to-ecosystem", {.help = sync_help});
  update.handler([=](Invocation& inv) {
    // Only the options that were given go into the body. With none given, an empty object is still
    // sent as the update.
    Json body = Json::object();
    if (auto v = new_name.get()) body["name"] = *v;
    if (new_sync.value_or(false)) body["sync_to_ecosystem"] = true;
    auto client = inv.api();
    // The target argument is required, so dereferencing it is safe here.
    show_data(inv.io(), update_entity(*client, DOMAIN_COLLECTION, *target.get(), body));
  });
}

}  // namespace zandrel
