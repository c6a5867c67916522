// `rules`: the platform's security rules, conditions and actions written as
// key=value pairs and joined by an operator.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "output/console.hpp"
#include "output/table.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

void add_rule_commands(CommandGroup& g) {
  Command& add = g.command("add", "Add a new rule", {"a"});
  auto uuid = uuid_option(add, "rule");
  auto project = add.uuid("-p,--project-id", {.help = "UUID of the project"});
  auto name = add.text("-n,--name", {.help = "Name of the rule"});
  auto description = description_option(add, "rule");
  auto op = add.choice("-o,--operator", {"OR", "AND"});
  auto action = add.multiple("--action");
  auto condition = add.multiple("--condition");
  add.handler([=](Invocation& inv) {
    // Malformed pairs are usage errors, found before anything is sent.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"name", or_null(name.get())},
              {"description", *description.get()},
              {"action", convert_input_multiply(action.all())},
              {"condition", convert_input_multiply(condition.all())}};
    if (auto v = op.get()) body["operator"] = *v;
    if (auto v = project.get()) body["project_id"] = *v;
    auto client = inv.api();
    Json created = add_entity(*client, SECURITY_RULES_COLLECTION, body);
    echo(inv.io(), "rule " + text_field(created, "uuid") + " created");
    show_data(inv.io(), created);
  });
}

}  // namespace

void register_rules(CommandGroup& root) {
  EntityGroupSpec spec = group_spec("rules", "", "rule", SECURITY_RULES_COLLECTION,
                                    {{"UUID", "uuid"},
                                     {"Name", "name"},
                                     {"Condition", "condition"},
                                     {"Action", "action"},
                                     {"Operator", "operator"}});
  spec.aliases.clear();
  CommandSpec rules = entity_group_command(spec, add_rule_commands);
  rules.lazy = true;
  root.add_command(std::move(rules));
}

}  // namespace zandrel
