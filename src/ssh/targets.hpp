// Compute targets: the nodes and node sets behind an element, a service or
// the whole realm, with the addresses to reach them and the target object
// the secret service expects for an SSH key.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace zandrel {

class CollectionBaseClient;

inline constexpr const char* NODES_RESOURCE_KIND = "em_core_compute_nodes";
inline constexpr const char* SETS_RESOURCE_KIND = "em_core_compute_sets";

struct ComputeTarget {
  Json target;  // {"kind": "node", "node": uuid} or {"kind": "node_set", "node_set": uuid}
  std::vector<std::optional<std::string>> ips;  // an address a machine lacks is nullopt
  std::string project_id;
  std::string name;
  std::optional<std::string> uuid;  // only for targets derived from an element
};

// One target of a node record (its default network's address).
ComputeTarget node_target(const Json& node);
// One target of a node set record (each of its `nodes` in map order).
ComputeTarget node_set_target(const Json& set);

// The element's resources of one kind (GET .../elements/{uuid}/resources/?kind=).
Json element_resources(CollectionBaseClient& client, const std::string& element_uuid,
                       const std::optional<std::string>& kind = std::nullopt);

// Node targets first, then set targets; no nodes and no sets fails with
// "No nodes and sets found for element {name}".
std::vector<ComputeTarget> get_compute_targets_from_element(CollectionBaseClient& client, const Json& element);
// The node or set named by the service's `target`; any other kind gives none.
std::vector<ComputeTarget> get_compute_targets_from_service(CollectionBaseClient& client, const Json& service);
// One node target per compute node of the realm.
std::vector<ComputeTarget> get_compute_targets_all(CollectionBaseClient& client);

}  // namespace zandrel
