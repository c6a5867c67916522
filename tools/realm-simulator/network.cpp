// Networks: load balancers with their pools, virtual hosts and routes, and
// borders (NAT gateways) whose SNAT rules and forwards are checked the way
// the service keys them: one SNAT rule per source CIDR, one forward per
// protocol and listen port.
#include "sim.hpp"

#include <set>

namespace realm_sim {

namespace {

constexpr const char* kBorders = "/v1/network/border/";
constexpr const char* kNodes = "/v1/compute/nodes/";

Reply bad(const std::string& text) { return error_reply(400, "bad_request", text); }

bool is_text(const json& rec, const std::string& key) { return rec.contains(key) && rec[key].is_string(); }
bool is_int(const json& v) { return v.is_number_integer(); }

// core_agent borders need nothing more; core borders need cpu, ram and disk_size as positive
// integers; any other kind is rejected. For example {"kind":"core","cpu":2,"ram":0,"disk_size":10}
// fails on ram.
std::optional<Reply> check_type(const json& type) {
  if (!type.is_object() || !is_text(type, "kind")) return bad("Field 'type' must be an object with a 'kind'");
  auto kind = type["kind"].get<std::string>();
  if (kind == "core_agent") return std::nullopt;
  if (kind != "core") return bad("Unknown border kind '" + kind + "'");
  for (const char* k : {"cpu", "ram", "disk_size"})
    if (!type.contains(k) || !is_int(type[k]) || type[k].get<long long>() <= 0)
      return bad(std::string("Field 'type.") + k + "' must be a positive integer");
  return std::nullopt;
}

std::optional<Reply> check_snat_rules(const json& rules) {
  if (!rules.is_array()) return bad("Field 'snat_rules' must be a list");
  std::set<std::string> seen;
  for (const auto& r : rules) {
    if (!r.is_object() || !is_text(r, "source_cidr") || !is_text(r, "mode"))
      return bad("A SNAT rule needs 'source_cidr' and 'mode'");
    auto mode = r["mode"].get<std::string>();
    const json to = r.value("snat_to", json());
    // masquerade requires snat_to to be absent or null. Any other mode must be "snat" with a text
    // snat_to, so an unknown mode also lands here.
    if (mode == "masquerade" ? !to.is_null() : mode != "snat" || !to.is_string())
      return bad("SNAT rule for " + r["source_cidr"].get<std::string>() + ": 'snat_to' does not fit mode " + mode);
    // Source CIDRs are compared as text, not as networks.
    if (!seen.insert(r["source_cidr"].get<std::string>()).second)
      return bad("Two SNAT rules for " + r["source_cidr"].get<std::string>());
  }
  return std::nullopt;
}

std::optional<Reply> check_forwards(const json& forwards) {
  if (!forwards.is_array()) return bad("Field 'forwards' must be a list");
  std::set<std::pair<std::string, long long>> seen;
  for (const auto& f : forwards) {
    if (!f.is_object() || !is_text(f, "proto") || !f.contains("listen_port") || !is_int(f["listen_port"]) ||
        !is_text(f, "to_host") || !f.contains("to_port") || !is_int(f["to_port"]))
      return bad("A forward needs 'proto', 'listen_port', 'to_host' and 'to_port'");
    auto proto = f["proto"].get<std::string>();
    if (proto != "tcp" && proto != "udp") return bad("Unknown protocol '" + proto + "'");
    if (f.contains("public_ip") && !f["public_ip"].is_null() && !f["public_ip"].is_string())
      return bad("Field 'public_ip' must be a text or null");
    if (f.contains("full_nat") && !f["full_nat"].is_boolean()) return bad("Field 'full_nat' must be a boolean");
    // The key is protocol plus listen port, so tcp:80 and udp:80 may both exist.
    if (!seen.insert({proto, f["listen_port"].get<long long>()}).second)
      return bad("Two forwards on " + proto + ":" + std::to_string(f["listen_port"].get<long long>()));
  }
  return std::nullopt;
}

// Shared by create and update. Absent or null lists are replaced with [] in the record itself, so
// a stored border always has both arrays.
std::optional<Reply> check_border(Sim& sim, Call&, json& border) {
  if (!is_text(border, "project_id")) return bad("Field 'project_id' is required");
  if (auto r = check_type(border.value("type", json()))) return r;
  for (const char* k : {"snat_rules", "forwards"})
    if (!border.contains(k) || border[k].is_null()) border[k] = json::array();
  if (auto r = check_snat_rules(border["snat_rules"])) return r;
  if (auto r = check_forwards(border["forwards"])) return r;
  if (border.contains("node") && !border["node"].is_null()) {
    // The node's last path segment must name a stored compute node.
    if (!border["node"].is_string() || !sim.find(kNodes, last_segment(border["node"].get<std::string>())))
      return bad("Field 'node' names an unknown compute node");
  }
  return std::nullopt;
}

}  // namespace

void register_network(Sim& sim) {
  const json active = json{{"status", "ACTIVE"}};
  for (const char* path : {"/v1/network/lb/", "/v1/network/lb/{lb_uuid}/backend_pools/",
                           "/v1/network/lb/{lb_uuid}/vhosts/", "/v1/network/lb/{lb_uuid}/vhosts/{vhost_uuid}/routes/"}) {
    CollectionSpec s;
    s.path = path;
    s.unique_name = false;
    s.defaults = active;
    sim.add_collection(s);
  }
  CollectionSpec borders;
  borders.path = kBorders;
  borders.unique_name = false;
  // The status is forced to ACTIVE whatever the client sent.
  borders.on_create = [](Sim& sm, Call& c, json& border) -> std::optional<Reply> {
    if (auto r = check_border(sm, c, border)) return r;
    border["status"] = "ACTIVE";
    // One public address per border, from the documentation range.
    border["ipsv4"] = json::array({"203.0.113." + std::to_string(sm.records(kBorders).size() % 250 + 1)});
    return std::nullopt;
  };
  // Updates run the same checks but keep the status and address.
  borders.on_update = check_border;
  sim.add_collection(borders);
}

}  // namespace realm_sim
