// `vv`: variables of the value store; `set` creates a missing variable and
// gives it a new value record, `select` picks one of its values.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "commands/vs/vs.hpp"
#include "output/table.hpp"
#include "utils/errors.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

// A token scope of this form carries a project id after the prefix.
const std::string kProjectScope = "project:";

// The project the root command resolved, carried in the token scope.
std::optional<std::string> resolved_project(const AuthData& auth) {
  // rfind with position 0 tests only whether the scope starts with the prefix. "project:abc"
  // yields "abc", while an absent scope, another prefix or a bare "project:" yields nullopt.
  if (!auth.scope || auth.scope->rfind(kProjectScope, 0) != 0) return std::nullopt;
  std::string id = auth.scope->substr(kProjectScope.size());
  if (id.empty()) return std::nullopt;
  return id;
}

// The `set` option handles are bundled so one copy can be captured by the handler and passed to
// set_variable.
struct SetOptions {
  Opt<std::string> var, value, project, name, description;
  Opt<bool> rotate;
};

// The variable named by UUID or name; nullopt when there is none yet.
std::optional<Json> find_variable(CollectionBaseClient& client, const std::string& var) {
  // UUID-shaped input is looked up directly. Anything else is matched by name: no match gives
  // nullopt so the caller creates the variable, and more than one match is an error.
  if (is_valid_uuid(var)) return find_entity(client, VARIABLE_COLLECTION, var);
  Json found = list_entities(client, VARIABLE_COLLECTION, Json{{"name", var}});
  if (!found.is_array() || found.empty()) return std::nullopt;
  if (found.size() > 1) throw CommandError("Multiple variables with name " + var + " found; use UUID");
  return found[0];
}

// Project order: --project-id, then the project in the token scope, else an error. A UUID-shaped
// var is reused in canonical form as the new variable's uuid, and the name defaults to var itself.
// The setter is always a selector using the latest strategy.
Json create_selector_variable(Invocation& inv, CollectionBaseClient& client, const SetOptions& o) {
  std::string var = *o.var.get();
  auto project = o.project.get();
  if (!project) project = resolved_project(inv.obj().auth_data);
  if (!project)
    throw CommandError(
        "Unable to create variable: project id is not set. Provide it via '--project-id' (or set 'project_id' in "
        "config).");
  auto given = canonical_uuid(var);
  Json body{{"uuid", given ? *given : random_uuid4()},
            {"project_id", *project},
            {"name", o.name.get().value_or(var)},
            {"description", o.description.get().value_or("")},
            {"setter", Json{{"kind", "selector"}, {"selector_strategy", "latest"}}}};
  return add_entity(client, VARIABLE_COLLECTION, body);
}

// Sequence: find or create the variable, optionally delete its old values, add one new value
// record, then show the variable.
void set_variable(Invocation& inv, const SetOptions& o) {
  auto client = inv.api();
  auto found = find_variable(*client, *o.var.get());
  Json variable = found ? *found : create_selector_variable(inv, *client, o);
  std::string uuid = text_field(variable, "uuid");
  std::string variable_ref = ref(VARIABLE_COLLECTION, uuid);
  if (o.rotate.value_or(false)) {
    // --rotate deletes every value whose variable field equals this variable's reference. A
    // non-array listing deletes nothing.
    Json old = list_entities(*client, VALUE_COLLECTION, Json{{"variable", variable_ref}});
    if (old.is_array())
      for (const auto& value : old) delete_entity(*client, VALUE_COLLECTION, text_field(value, "uuid"));
  }
  // The new value gets a random UUID and the variable's project_id (null if the variable has
  // none). It is named "<variable name>_value", so variable "port" gives "port_value".
  Json value{{"uuid", random_uuid4()},
             {"project_id", variable.value("project_id", Json(nullptr))},
             {"name", text_field(variable, "name") + "_value"},
             {"description", ""},
             {"value", convert_to_nearest_type(*o.value.get())},
             {"variable", variable_ref}};
  add_entity(*client, VALUE_COLLECTION, value);
  // The variable is fetched again after the value is added, so what is shown is its state after
  // the new record.
  show_data(inv.io(), get_entity(*client, VARIABLE_COLLECTION, uuid));
}

void add_variable_commands(CommandGroup& g) {
  Command& add = g.command("add", "Add a new variable to the Zandrel installation", {"a"});
  auto uuid = uuid_option(add, "variable");
  auto project = add.uuid("-p,--project-id",
                          {.help = "Name of the project in which to deploy the variable", .required = true});
  auto name = name_option(add, "variable", "example_variable");
  auto description = description_option(add, "variable");
  add.handler([=](Invocation& inv) {
    // `add` creates a profile-kind setter with no profiles, unlike the selector setter that `set`
    // creates for a missing variable.
    Json setter{{"kind", "profile"}, {"fallback_strategy", "ignore"}, {"profiles", Json::array()}, {"element", nullptr}};
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"name", *name.get()},
              {"description", *description.get()},
              {"setter", setter}};
    add_and_show(inv, VARIABLE_COLLECTION, body);
  });

  Command& set = g.command("set", "Create variable if missing and set its value by creating a new value record");
  // Every handle must be assigned before set.handler copies o, or the handler would hold empty
  // handles.
  SetOptions o;
  o.var = set.argument("var_uuid_or_name", {.required = true});
  o.value = set.argument("value", {.required = true});
  o.project = set.uuid("-p,--project-id", {.help = "UUID of the project in which to deploy the variable"});
  o.name = set.text("--name", {.help = "Name of the variable to create if it does not exist"});
  o.description = set.text("--description", {.help = "Description of the variable to create if it does not exist"});
  o.rotate = set.flag("--rotate", {.help = "Delete all existing values for the variable before creating the new one"});
  set.handler([o](Invocation& inv) { set_variable(inv, o); });

  Command& select = g.command("select", "Select variable");
  auto target = select.argument("uuid", {.required = true});
  auto value = select.uuid("-v,--value",
                           {.help = "Uuid of the value to select as the value of the variable", .required = true});
  select.handler([=](Invocation& inv) {
    auto client = inv.api();
    // A name resolves to the first record with that name, without the ambiguity check of
    // find_variable. The chosen value's UUID is then sent to the select_value action.
    std::string id = first_named(*client, VARIABLE_COLLECTION, *target.get(), "variable");
    action_entity(*client, VARIABLE_COLLECTION, "select_value", id, true, Json{{"value", *value.get()}});
  });
}

}  // namespace

// The caller supplies the aliases, so the same `vv` spec serves under `vs` and at the top level.
// The Value column uses text_or_empty("value").
CommandSpec variables_command(std::vector<std::string> aliases) {
  EntityGroupSpec spec = group_spec("vv", "", "variable", VARIABLE_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Project", "project_id"},
                                     {"Name", "name"},
                                     {"Value", text_or_empty("value")},
                                     {"Status", "status"}});
  spec.aliases = std::move(aliases);
  return entity_group_command(spec, add_variable_commands);
}

}  // namespace zandrel
