// `network borders`: NAT gateways of a project, created with their SNAT
// rules and forwards, whose rule lists are then edited one rule at a time.
// An edit reads the border and writes back the whole changed list only.
#include "utils/errors.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "commands/network/network.hpp"
#include "commands/network/rules.hpp"
#include "output/table.hpp"

namespace zandrel {

namespace {

// Column titles for border tables; "IPs" shows the ipsv4 key.
FieldsMap border_fields() {
  return {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Status", "status"},
          {"Node", "node"}, {"Type", "type"},          {"IPs", "ipsv4"}};
}

// Registers `borders add`. Its body holds the gateway type and the initial SNAT rules and
// forwards.
void add_command(CommandGroup& g) {
  Command& add = g.command("add", "Add a new border (NAT gateway)");
  auto uuid = uuid_option(add, "border");
  auto name = name_option(add, "border", "border");
  auto description = add.text("-D,--description", {.help = "Description", .default_value = ""});
  auto project = add.uuid("-p,--project-id", {.help = "Project UUID", .required = true});
  // When given, the node goes into the body as "node", next to the type.
  auto node = add.uuid("--node", {.help = "Target compute node (border_node); wins over --kind"});
  auto kind = add.choice("-k,--kind", {"core_agent", "core"},
                         {.help = "core_agent: the core node's agent; core: a dedicated VM gateway",
                          .default_value = "core_agent",
                          .show_default = true});
  // --cpu, --ram and --disk-size are read only when the kind is "core".
  auto cpu = add.integer("--cpu", {.help = "VM vCPUs (kind=core)", .default_value = "1", .show_default = true});
  auto ram = add.integer("--ram", {.help = "VM RAM MB (kind=core)", .default_value = "512", .show_default = true});
  auto disk = add.integer("--disk-size", {.help = "VM disk GB (kind=core)", .default_value = "10", .show_default = true});
  // -s and -f can be repeated; all values are collected.
  auto snat = add.multiple("-s,--snat", {.help = "SNAT rule: <source_cidr> (masquerade) or <source_cidr>=<snat_to>"});
  auto forward = add.multiple(
      "-f,--forward", {.help = "DNAT forward: <tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>]"});
  add.handler([=](Invocation& inv) {
    // Every rule is checked before anything is sent.
    Json snat_rules = Json::array(), forwards = Json::array();
    for (const auto& spec : snat.all()) snat_rules.push_back(parse_snat(spec));
    for (const auto& spec : forward.all()) forwards.push_back(parse_forward(spec));
    // Example: "--kind core --cpu 2" gives type {"kind":"core","cpu":2,"ram":512,"disk_size":10}.
    // The default core_agent gives {"kind":"core_agent"} and ignores the sizes.
    Json type{{"kind", *kind.get()}};
    if (*kind.get() == "core") {
      type["cpu"] = *cpu.get();
      type["ram"] = *ram.get();
      type["disk_size"] = *disk.get();
    }
    // Without rules, snat_rules and forwards are sent as empty arrays.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"name", *name.get()},
              {"description", *description.get()},
              {"project_id", *project.get()},
              {"type", type},
              {"snat_rules", snat_rules},
              {"forwards", forwards}};
    if (auto n = node.get()) body["node"] = *n;
    add_and_show(inv, BORDER_COLLECTION, body);
  });
}

// Reads the border, lets `change` compute the new value of `field` from the
// current one, writes that field back and shows the border.
void edit_rules(Invocation& inv, const std::string& border, const char* field,
                const std::function<Json(const Json&)>& change) {
  // The border may be named as get_entity accepts. The write uses the UUID read back from it and
  // sends only the one field.
  auto client = inv.api();
  Json found = get_entity(*client, BORDER_COLLECTION, border);
  // A border without the field, or a non-object answer, passes a null Json to `change`.
  Json current = found.is_object() && found.contains(field) ? found[field] : Json();
  Json updated = change(current);
  show_data(inv.io(), update_entity(*client, BORDER_COLLECTION, text_field(found, "uuid"), Json{{field, updated}}));
}

// Registers the four rule edits. Each one parses its argument, then has edit_rules read the border
// and write back the changed list.
void rule_commands(CommandGroup& g) {
  Command& snat_add = g.command(
      "snat-add", "Add a SNAT rule to a border\n\nSPEC: <source_cidr> (masquerade) or <source_cidr>=<snat_to>.");
  auto sa_border = snat_add.argument("border", {.required = true});
  auto sa_spec = snat_add.argument("spec", {.required = true});
  snat_add.handler([=](Invocation& inv) {
    // The spec is parsed before edit_rules makes any request.
    Json rule = parse_snat(*sa_spec.get());
    // The lambda captures `rule` by reference; edit_rules calls it before returning, while `rule`
    // is still alive.
    edit_rules(inv, *sa_border.get(), "snat_rules", [&](const Json& cur) { return snat_rules_with(cur, rule); });
  });

  Command& snat_del = g.command("snat-del", "Remove a SNAT rule (by source CIDR)");
  auto sd_border = snat_del.argument("border", {.required = true});
  auto sd_cidr = snat_del.argument("source_cidr", {.required = true});
  snat_del.handler([=](Invocation& inv) {
    std::string cidr = *sd_cidr.get();
    edit_rules(inv, *sd_border.get(), "snat_rules", [&](const Json& cur) {
      auto left = snat_rules_without(cur, cidr);
      // An empty result means no rule has that CIDR. The error comes after the read and before any
      // update.
      if (!left) throw CommandError("No SNAT rule for " + cidr);
      return *left;
    });
  });

  Command& forward_add = g.command(
      "forward-add",
      "Add a DNAT forward to a border\n\nSPEC: <tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>].");
  auto fa_border = forward_add.argument("border", {.required = true});
  auto fa_spec = forward_add.argument("spec", {.required = true});
  forward_add.handler([=](Invocation& inv) {
    // The forward spec is parsed before any request.
    Json forward = parse_forward(*fa_spec.get());
    edit_rules(inv, *fa_border.get(), "forwards", [&](const Json& cur) { return forwards_with(cur, forward); });
  });

  Command& forward_del = g.command("forward-del", "Remove a DNAT forward (by <tcp|udp>:<listen_port>)");
  auto fd_border = forward_del.argument("border", {.required = true});
  auto fd_listen = forward_del.argument("listen", {.required = true});
  forward_del.handler([=](Invocation& inv) {
    std::string listen = *fd_listen.get();
    // The key "<tcp|udp>:<listen_port>" is parsed before the border is read, so a bad key fails
    // without a request.
    ForwardKey key = parse_forward_key(listen);
    edit_rules(inv, *fd_border.get(), "forwards", [&](const Json& cur) {
      auto left = forwards_without(cur, key);
      // No forward matches the key, so nothing is written.
      if (!left) throw CommandError("No forward on " + listen);
      return *left;
    });
  });
}

}  // namespace

// Builds the generic `borders` group, then adds `add` and the four rule commands.
void add_borders(CommandGroup& network) {
  auto& g = create_entity_group(network, group_spec("borders", "bo", "border", BORDER_COLLECTION, border_fields()));
  add_command(g);
  rule_commands(g);
}

}  // namespace zandrel
