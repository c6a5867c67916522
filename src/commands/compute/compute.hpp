// The compute family's pieces: the node group (also a top-level command),
// the node-set group and the hypervisor group.
#pragma once
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "clients/collection_client.hpp"
#include "utils/json.hpp"

namespace zandrel {

// `cn` with the given aliases.
CommandSpec nodes_command(std::vector<std::string> aliases);
void add_sets(CommandGroup& compute);
// `hypervisors`: the platform's records, and `init` (added to the group).
void add_hypervisors(CommandGroup& compute);
void add_hypervisor_init(CommandGroup& hypervisors);

// What nodes and sets are told apart by: names, collection, help texts.
struct MachineKind {
  std::string entity;      // "node", "set"
  std::string title;       // "Node", "Set"
  const char* collection;
  std::string project_help;
  std::string per_node;    // "the node", "each node in the set"
  std::string wait_help;
  std::string update_size_of;  // "the node", "the set": whose size `update` changes
  bool update_waits;           // `update` offers --wait
};
extern const MachineKind kNode, kSet;

// The options of `add` (and of `cn add-or-update`), in their order.
struct MachineAddOptions {
  Opt<std::string> uuid, project;
  Opt<long long> cores, ram, root_disk;
  Opt<std::string> image, name, description;
  Opt<long long> replicas;  // sets only
  Opt<bool> wait;
};
MachineAddOptions machine_add_options(Command& cmd, const MachineKind& kind);
// The record `add` sends; `uuid` given or fresh.
Json machine_body(const MachineAddOptions& o, const MachineKind& kind, const std::string& uuid);
// Creates the record, waits when asked, shows it on the invocation's output.
void create_machine(Invocation& inv, CollectionBaseClient& client, const MachineAddOptions& o,
                    const MachineKind& kind, const std::string& uuid);

// The options of `update`; `-u/--uuid_or_name` names the record.
struct MachineUpdateOptions {
  Opt<std::string> target;
  Opt<long long> cores, ram, root_disk;
  Opt<std::string> image, name, description;
};
MachineUpdateOptions machine_update_options(Command& cmd, const MachineKind& kind, const std::string& size_help_of);
// Reads the record, sends only the changes and returns the updated record.
Json update_machine(CollectionBaseClient& client, const MachineUpdateOptions& o, const MachineKind& kind);

// The `add` and `update` commands of a kind, added to its group.
void add_machine_commands(CommandGroup& g, const MachineKind& kind);

}  // namespace zandrel
