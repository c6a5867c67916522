// The `network` group: load balancers and borders of a realm.
#include "commands/network/network.hpp"

namespace zandrel {

namespace {

void build_network(Command& node) {
  auto& network = static_cast<CommandGroup&>(node);
  add_load_balancers(network);
  add_borders(network);
}

}  // namespace

void register_network(CommandGroup& root) {
  root.add_command({.name = "network", .help = "network group in the Zandrel installation", .is_group = true,
                    .lazy = true, .build = build_network});
}

}  // namespace zandrel
