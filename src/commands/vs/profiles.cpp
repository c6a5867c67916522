// `vs profiles`: sets of values for an element or the whole realm, one of
// which is active.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/vs/vs.hpp"
#include "output/table.hpp"

namespace zandrel {

// Passed an empty short name; the aliases are cleared after the spec is built, so the group is
// reached only as "profiles".
void add_profiles(CommandGroup& vs) {
  EntityGroupSpec spec = group_spec("profiles", "", "profile", PROFILE_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Project", "project_id"},
                                     {"Name", "name"},
                                     {"ProfileType", "profile_type"},
                                     {"Active", "active"},
                                     {"Status", "status"}});
  spec.aliases.clear();
  auto& g = create_entity_group(vs, spec);

  // The group's add command is defined here with the alias "a", after create_entity_group has
  // returned the group.
  Command& add = g.command("add", "Add a new profile to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "profile");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the profile", .required = true});
  auto name = name_option(add, "profile", "profile");
  auto description = description_option(add, "profile");
  auto type = add.text("-t,--profile_type", {.help = "Profile_type (ELEMENT, GLOBAL)", .default_value = "GLOBAL"});
  add.handler([=](Invocation& inv) {
    // The uuid falls back to a fresh random UUID4 when none is given; profile_type defaults to
    // GLOBAL and is passed on as typed, without being checked against ELEMENT or GLOBAL.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"name", *name.get()},
              {"description", *description.get()},
              {"profile_type", *type.get()}};
    add_and_show(inv, PROFILE_COLLECTION, body);
  });

  Command& activate = g.command("activate", "Activate profile");
  auto target = activate.argument("uuid", {.required = true});
  activate.handler([=](Invocation& inv) {
    auto client = inv.api();
    // The argument is resolved through first_named to a single profile id before the action runs.
    std::string id = first_named(*client, PROFILE_COLLECTION, *target.get(), "Profile");
    // Sends the "activate" action on that id with an empty JSON object as its body.
    action_entity(*client, PROFILE_COLLECTION, "activate", id, true, Json::object());
  });
}

}  // namespace zandrel
