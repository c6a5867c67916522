// The `compute` group (nodes, sets and hypervisors), and the node group
// `cn` also registered at the top level.
#include "commands/compute/compute.hpp"

namespace zandrel {

namespace {

void build_compute(Command& node) {
  auto& compute = static_cast<CommandGroup&>(node);
  compute.add_command(nodes_command({"n", "nodes"}));
  add_hypervisors(compute);
  add_sets(compute);
}

}  // namespace

void register_compute(CommandGroup& root) {
  root.add_command({.name = "compute", .help = "Compute group in the Zandrel installation", .aliases = {"c"},
                    .is_group = true, .lazy = true, .build = build_compute});
  CommandSpec cn = nodes_command({});
  cn.lazy = true;
  root.add_command(std::move(cn));
}

}  // namespace zandrel
