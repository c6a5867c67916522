/*
 * Turns node and node set records fetched through a collection client into ComputeTarget values.
 * Each value carries a kind-and-uuid target object, one optional address per machine, a project
 * and a name. The three entry points differ only in how they find records: an element's resources
 * (nodes, then sets, each fetched again by uuid), a service's single target reference, or a filter
 * over the whole node collection. Missing or mistyped fields become empty strings or nullopt
 * rather than errors.
 */
#include "ssh/targets.hpp"

#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "utils/errors.hpp"

namespace zandrel {

namespace {

// A missing key and a non-string value both give "", so a record with a numeric uuid yields an
// empty uuid instead of throwing.
std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty address string counts as absent, the same as a missing key or a holder that is not an
// object, such as the null default from node_target.
std::optional<std::string> ipv4_of(const Json& holder) {
  if (!holder.is_object()) return std::nullopt;
  auto it = holder.find("ipv4");
  if (it == holder.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Any non-array answer, such as null or an object, is treated as no resources.
Json resource_list(const Json& answer) { return answer.is_array() ? answer : Json::array(); }

}  // namespace

ComputeTarget node_target(const Json& node) {
  ComputeTarget t;
  t.target = Json{{"kind", "node"}, {"node", text_of(node, "uuid")}};
  // A node always contributes exactly one ips entry, nullopt when it has no usable default network
  // address.
  t.ips.push_back(ipv4_of(node.value("default_network", Json())));
  t.project_id = text_of(node, "project_id");
  t.name = text_of(node, "name");
  return t;
}

ComputeTarget node_set_target(const Json& set) {
  ComputeTarget t;
  t.target = Json{{"kind", "node_set"}, {"node_set", text_of(set, "uuid")}};
  const Json nodes = set.value("nodes", Json());
  if (nodes.is_object())
    for (const auto& [key, entry] : nodes.items()) t.ips.push_back(ipv4_of(entry));
  t.project_id = text_of(set, "project_id");
  t.name = text_of(set, "name");
  return t;
}

Json element_resources(CollectionBaseClient& client, const std::string& element_uuid,
                       const std::optional<std::string>& kind) {
  Json filters = Json::object();
  // Without a kind the filter stays empty and every resource of the element comes back.
  if (kind) filters["kind"] = *kind;
  return resource_list(client.filter(std::string(ELEMENT_COLLECTION) + element_uuid + "/resources/", filters));
}

std::vector<ComputeTarget> get_compute_targets_from_element(CollectionBaseClient& client, const Json& element) {
  const std::string uuid = text_of(element, "uuid");
  Json nodes = element_resources(client, uuid, NODES_RESOURCE_KIND);
  Json sets = element_resources(client, uuid, SETS_RESOURCE_KIND);
  if (nodes.empty() && sets.empty())
    throw ZandrelException("No nodes and sets found for element " + text_of(element, "name"));
  std::vector<ComputeTarget> targets;
  for (const auto& r : nodes) {
    // The resource record only supplies a reference; the node itself is fetched again in full by
    // the uuid taken from it.
    ComputeTarget t = node_target(client.get(NODE_COLLECTION, uuid_from_ref(text_of(r, "uuid"))));
    t.uuid = t.target["node"].get<std::string>();
    targets.push_back(std::move(t));
  }
  for (const auto& r : sets) {
    ComputeTarget t = node_set_target(client.get(SET_COLLECTION, uuid_from_ref(text_of(r, "uuid"))));
    t.uuid = t.target["node_set"].get<std::string>();
    targets.push_back(std::move(t));
  }
  return targets;
}

std::vector<ComputeTarget> get_compute_targets_from_service(CollectionBaseClient& client, const Json& service) {
  const Json target = service.value("target", Json());
  if (!target.is_object()) return {};
  const std::string kind = text_of(target, "kind");
  if (kind == "node") return {node_target(client.get(NODE_COLLECTION, uuid_from_ref(text_of(target, "node"))))};
  if (kind == "node_set") return {node_set_target(client.get(SET_COLLECTION, uuid_from_ref(text_of(target, "node_set"))))};
  return {};
}

std::vector<ComputeTarget> get_compute_targets_all(CollectionBaseClient& client) {
  std::vector<ComputeTarget> targets;
  for (const auto& node : resource_list(client.filter(NODE_COLLECTION))) targets.push_back(node_target(node));
  return targets;
}

}  // namespace zandrel
