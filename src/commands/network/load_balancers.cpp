// `network load_balancers`, `backend_pools`, `vhosts` and `routes`: the
// generic list/show/delete of each, nested under their load balancer.
#include "clients/collections.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "commands/network/network.hpp"

namespace zandrel {

// Four groups, each with only the generic entity commands; nothing is added to them here.
void add_load_balancers(CommandGroup& network) {
  // Load balancers have no parent list, so they sit at the top of this group.
  create_entity_group(network, group_spec("load_balancers", "l", "load_balancer", LB_COLLECTION,
                                          {{"UUID", "uuid"},
                                           {"Project", "project_id"},
                                           {"Name", "name"},
                                           {"ipsv4", "ipsv4"},
                                           {"Type", "type"},
                                           {"Status", "status"}}));
  // The trailing {"lb"} names the parent that backend pools are nested under.
  create_entity_group(network, group_spec("backend_pools", "b", "backend_pool", BACKEND_POOL_COLLECTION,
                                          {{"UUID", "uuid"},
                                           {"Project", "project_id"},
                                           {"Name", "name"},
                                           {"Balance", "balance"},
                                           {"Endpoints", "endpoints"},
                                           {"Status", "status"}},
                                          {"lb"}));
  create_entity_group(network, group_spec("vhosts", "v", "vhost", VHOST_COLLECTION,
                                          {{"UUID", "uuid"},
                                           {"Project", "project_id"},
                                           {"Name", "name"},
                                           {"Protocol", "protocol"},
                                           {"Port", "port"},
                                           {"Domains", text_or_empty("domains")},
                                           {"Enabled", "enabled"},
                                           {"External Sources", "external_sources"},
                                           {"Status", "status"}},
                                          {"lb"}));
  // Routes list two parents, {"lb", "vhost"}.
  create_entity_group(network, group_spec("routes", "r", "route", ROUTE_COLLECTION,
                                          {{"UUID", "uuid"},
                                           {"Project", "project_id"},
                                           {"Name", "name"},
                                           {"Condition", "condition"},
                                           {"Enabled", "enabled"},
                                           {"Status", "status"}},
                                          {"lb", "vhost"}));
}

}  // namespace zandrel
