// `em services`: services of the element manager, and the hidden restart
// that reaches each of a service's machines over SSH with a key that lives
// only for the command.
#include "commands/base/add_options.hpp"
#include "commands/em/em.hpp"
#include "output/prompt.hpp"
#include "ssh/key_secrets.hpp"
#include "ssh/keys.hpp"
#include "ssh/session.hpp"
#include "ssh/targets.hpp"

namespace zandrel {

namespace {

void restart_service(Invocation& inv, const std::string& uuid_or_name, const std::string& user, bool yes) {
  auto client = inv.api();
  Io& io = inv.io();
  Json service = get_entity(*client, SERVICE_COLLECTION, uuid_or_name);
  const std::string service_name = text_field(service, "name");
  auto targets = get_compute_targets_from_service(*client, service);
  // With no targets it returns silently, before any key is generated.
  if (targets.empty()) return;
  // Destinations are checked for the user before any key is made or registered.
  check_destinations(user, targets);
  // A fresh key pair with a random name is made for each run.
  SshKeyFiles keys = generate_keys(generate_random_ssh_key_name());
  TemporarySshKeys secrets(*client);
  // All targets get the key before the single wait, so one wait covers every machine.
  for (const auto& target : targets) secrets.add(target, keys.name(), keys.public_key_text(), user);
  // SSH would fail if attempted before the key is active on the machines.
  secrets.wait_active();
  for (const auto& target : targets) {
    for (const auto& ip : target.ips) {
      // A machine without an address is reported in yellow and skipped, not treated as an error.
      if (!ip) {
        secho(io, "A machine of " + target.name + " has no address; skipped", Color::Yellow);
        continue;
      }
      echo(io, "Restarting service on " + *ip);
      // Each address is confirmed on its own unless --yes is given; declining skips only that
      // address.
      if (!yes && !confirm(io, "Do you want to deploy code to " + *ip + "?", std::nullopt)) continue;
      auto out = run_remote_command(user, *ip, keys.private_key(), {"echo", "restarting service " + service_name});
      // The remote command's standard output is shown after the address.
      echo(io, "Service " + service_name + " restarted on " + *ip + ": " + out.out);
    }
  }
}

}  // namespace

void add_em_services(CommandGroup& em) {
  auto& g = create_entity_group(
      em, group_spec("services", "s", "service", SERVICE_COLLECTION,
                     {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Status", "status"}}));
  // Shared help text for the --project-id option of both add and update.
  const std::string project_help = "Name of the project in which to deploy the service";

  Command& add = g.command("add", "Add a new service to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "service");
  auto project = add.uuid("-p,--project-id", {.help = project_help, .required = true});
  auto name = name_option(add, "service", "test_service");
  auto description = description_option(add, "service");
  add.handler([=](Invocation& inv) {
    // Without --uuid a random v4 UUID is used; a missing description is sent as an empty string.
    add_and_show(inv, SERVICE_COLLECTION,
                 Json{{"uuid", uuid.get().value_or(random_uuid4())},
                      {"project_id", *project.get()},
                      {"name", *name.get()},
                      {"description", description.get().value_or("")}});
  });

  Command& update = g.command("update", "Update service", {"u"});
  auto target = update.argument("uuid", {.required = true});
  auto new_project = update.uuid("-p,--project-id", {.help = project_help});
  auto new_name = update.text("-n,--name", {.help = "Name of the service"});
  auto new_description = update.text("-D,--description", {.help = "Description of the service"});
  update.handler([=](Invocation& inv) {
    // Only options that were given go into the body; with none given an empty object is sent.
    Json fields = Json::object();
    if (auto v = new_project.get()) fields["project_id"] = *v;
    if (auto v = new_name.get()) fields["name"] = *v;
    if (auto v = new_description.get()) fields["description"] = *v;
    show_data(inv.io(), update_entity(*inv.api(), SERVICE_COLLECTION, *target.get(), fields));
  });

  Command& restart = g.command("restart", "Restart a service on each of its machines over ssh", {}, /*hidden=*/true);
  auto restart_name = restart.argument("name", {.required = true});
  auto user = restart.text("--user", {.help = "ssh user name"});
  auto yes = restart.flag("--y,-y", {.help = YES_HELP});
  restart.handler([=](Invocation& inv) {
    // Without --user, DEFAULT_SSH_USER is used.
    restart_service(inv, *restart_name.get(), user.get().value_or(DEFAULT_SSH_USER), yes.value_or(false));
  });
}

}  // namespace zandrel
