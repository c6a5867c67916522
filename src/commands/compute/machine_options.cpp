// The add and update commands that nodes and node sets share.
#include "utils/errors.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/records.hpp"
#include "commands/compute/compute.hpp"
#include "commands/compute/machines.hpp"
#include "output/table.hpp"

namespace zandrel {

// Fields follow MachineKind's order; only nodes get --wait on update, because update_waits is
// false for sets.
const MachineKind kNode{"node", "Node", NODE_COLLECTION, "Name of the project in which to deploy the node",
                        "the node", "Wait until the node is running", "the node", true};
const MachineKind kSet{"set", "Set", SET_COLLECTION, "UUID of the project in which to deploy the set",
                       "each node in the set", "Wait until the set is active", "the set", false};

MachineAddOptions machine_add_options(Command& cmd, const MachineKind& kind) {
  MachineAddOptions o;
  o.uuid = uuid_option(cmd, kind.entity);
  o.project = cmd.uuid("-p,--project-id", {.help = kind.project_help, .required = true});
  o.cores = cmd.integer("-c,--cores", {.help = "Number of cores to allocate for " + kind.per_node,
                                       .default_value = "1", .show_default = true});
  o.ram = cmd.integer("-r,--ram", {.help = "Amount of RAM in Mb to allocate for " + kind.per_node,
                                   .default_value = "1024", .show_default = true});
  o.root_disk = cmd.integer("-d,--root-disk", {.help = "Number of GiB of root disk to allocate for " + kind.per_node,
                                               .default_value = "10", .show_default = true});
  o.image = cmd.text("-i,--image", {.help = "Name of the image to deploy", .required = true});
  o.name = name_option(cmd, kind.entity, kind.entity);
  o.description = description_option(cmd, kind.entity);
  // Kinds are compared by address, so only the kSet object itself gets --replicas, and
  // machine_body reads replicas under the same test.
  if (&kind == &kSet)
    o.replicas = cmd.integer("--replicas", {.help = "Number of replicas (nodes) in the set", .default_value = "1",
                                            .show_default = true});
  o.wait = cmd.flag("--wait", {.help = kind.wait_help});
  return o;
}

Json machine_body(const MachineAddOptions& o, const MachineKind& kind, const std::string& uuid) {
  // Every field here is either required or has a default, except name and description, which come
  // from the shared options.
  Json body{{"uuid", uuid},
            {"project_id", *o.project.get()},
            {"cores", *o.cores.get()},
            {"ram", *o.ram.get()},
            {"name", *o.name.get()},
            {"description", *o.description.get()}};
  if (&kind == &kSet) body["replicas"] = *o.replicas.get();
  // The disk spec combines the root disk size with the image.
  body["disk_spec"] = root_disk_spec(*o.root_disk.get(), *o.image.get());
  return body;
}

void create_machine(Invocation& inv, CollectionBaseClient& client, const MachineAddOptions& o,
                    const MachineKind& kind, const std::string& uuid) {
  Json created = add_entity(client, kind.collection, machine_body(o, kind, uuid));
  // With --wait, the record shown is the one returned by the wait, not the first response.
  if (o.wait.value_or(false)) created = wait_until_active(inv.io(), client, kind.collection, created, kind.entity);
  show_data(inv.io(), created);
}

MachineUpdateOptions machine_update_options(Command& cmd, const MachineKind& kind, const std::string& size_help_of) {
  MachineUpdateOptions o;
  o.target = cmd.text("-u,--uuid_or_name",
                      {.help = "UUID or name of the " + kind.entity + " to update", .required = true});
  // These options have no defaults, so an option left out means that value is unchanged.
  o.cores = cmd.integer("-c,--cores", {.help = "Number of cores to allocate for " + size_help_of});
  o.ram = cmd.integer("-r,--ram", {.help = "Amount of RAM in Mb to allocate for " + size_help_of});
  o.root_disk = cmd.integer("-d,--root-disk", {.help = "Number of GiB of root disk to allocate for " + size_help_of});
  o.image = cmd.text("-i,--image", {.help = "Name of the image to deploy"});
  o.name = cmd.text("-n,--name", {.help = "Name of the " + kind.entity});
  o.description = cmd.text("-D,--description", {.help = "Description of the " + kind.entity});
  return o;
}

Json update_machine(CollectionBaseClient& client, const MachineUpdateOptions& o, const MachineKind& kind) {
  std::string target = *o.target.get();
  // The record is found by UUID or name, and a miss is reported with the kind's title.
  auto current = find_entity(client, kind.collection, target);
  if (!current) throw CommandError(kind.title + " with UUID or name " + target + " not found");
  Json body = Json::object();
  if (auto v = o.cores.get()) body["cores"] = *v;
  if (auto v = o.ram.get()) body["ram"] = *v;
  if (auto v = o.name.get()) body["name"] = *v;
  if (auto v = o.description.get()) body["description"] = *v;
  // When either the disk size or the image is given, the current disk_spec (null if absent) is
  // passed to disk_spec_with with the given values.
  if (o.root_disk.given() || o.image.given()) {
    Json spec = current->is_object() && current->contains("disk_spec") ? (*current)["disk_spec"] : Json();
    body["disk_spec"] = disk_spec_with(spec, o.root_disk.get(), o.image.get());
  }
  // An update with nothing to change fails before any request is sent.
  if (body.empty()) throw CommandError("No updates provided");
  // The update is addressed by the found record's uuid, even when a name was given.
  return update_entity(client, kind.collection, text_field(*current, "uuid"), body);
}

void add_machine_commands(CommandGroup& g, const MachineKind& kind) {
  Command& add = g.command("add", "Add a new " + kind.entity + " to the Zandrel installation", {"a"});
  auto a = machine_add_options(add, kind);
  // kind is captured by reference; this relies on it outliving the handler, as the global kNode
  // and kSet do.
  add.handler([a, &kind](Invocation& inv) {
    // A fresh UUID is used when --uuid was not given.
    create_machine(inv, *inv.api(), a, kind, a.uuid.get().value_or(random_uuid4()));
  });

  Command& update = g.command("update", "Update an existing " + kind.entity, {"u"});
  auto u = machine_update_options(update, kind, kind.update_size_of);
  // --wait is declared only for kinds whose update_waits is set; otherwise wait stays empty and no
  // wait happens.
  std::optional<Opt<bool>> wait;
  if (kind.update_waits) wait = update.flag("--wait", {.help = kind.wait_help});
  update.handler([u, wait, &kind](Invocation& inv) {
    auto client = inv.api();
    Json updated = update_machine(*client, u, kind);
    if (wait && wait->value_or(false))
      updated = wait_until_active(inv.io(), *client, kind.collection, updated, kind.entity);
    show_data(inv.io(), updated);
  });
}

}  // namespace zandrel
