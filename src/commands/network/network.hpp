// The `network` group's pieces, one file per kind of record.
#pragma once
#include "cli/command.hpp"

namespace zandrel {

// Load balancers with their backend pools, virtual hosts and routes.
void add_load_balancers(CommandGroup& network);
// Borders (NAT gateways) with their SNAT rules and forwards.
void add_borders(CommandGroup& network);

}  // namespace zandrel
