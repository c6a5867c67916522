/*
 * Validates stand specs (JSON dictionaries) into Port, Network, Disk, Node, Bootstrap, Hypervisor
 * and Stand records, and converts them back to dictionaries and to Python-repr-like text. Each
 * from_spec first rejects unknown keys and missing required keys, then reads fields through typed
 * helpers that throw ValueError naming the record and key. Omitted optional keys keep the struct's
 * defaults. Stand::from_spec starts from empty_stand and parses nested records in turn, so a fault
 * in any nested record aborts the whole stand. Machine, network and storage pool names pass
 * require_plain_name.
 */
#include "stand/model.hpp"

#include <openssl/rand.h>

#include <initializer_list>
#include <regex>

#include "utils/errors.hpp"
#include "utils/uuid5.hpp"

namespace zandrel::stand {

namespace {

// Refuses keys that are not fields and missing required keys, naming them.
void check_keys(const char* record, const Json& spec, std::initializer_list<const char*> fields,
                std::initializer_list<const char*> required) {
  // A non-object spec fails before any key check, with the offending value dumped into the
  // message.
  if (!spec.is_object()) throw ValueError(std::string(record) + ": expected a dictionary, got " + spec.dump());
  for (const auto& [key, value] : spec.items()) {
    bool known = false;
    // Any key outside `fields` throws, the first one met in the spec's iteration order.
    for (const char* f : fields) known = known || key == f;
    if (!known) throw ValueError(std::string(record) + ": unexpected key '" + key + "'");
  }
  // Required keys are checked after unknown ones, so a spec with both faults reports the
  // unexpected key.
  for (const char* r : required)
    if (!spec.contains(r)) throw ValueError(std::string(record) + ": missing required key '" + r + "'");
}

std::string text_of(const char* record, const Json& spec, const char* key) {
  // at() runs without its own contains check; every shown caller passes a key that check_keys
  // required or that it tested first.
  const Json& v = spec.at(key);
  if (!v.is_string()) throw ValueError(std::string(record) + ": '" + key + "' must be a string, got " + v.dump());
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const char* record, const Json& spec, const char* key) {
  // A null value reads as absent, so `image: null` and a missing image both give nullopt.
  if (!spec.contains(key) || spec.at(key).is_null()) return std::nullopt;
  return text_of(record, spec, key);
}

// A positive whole number; numeric text ("20") is taken as YAML often gives it.
int64_t count_of(const char* record, const char* key, const Json& v) {
  int64_t n = 0;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string() && std::regex_match(v.get<std::string>(), std::regex("[0-9]{1,12}"))) {
    n = std::stoll(v.get<std::string>());
  } else {
    throw ValueError(std::string(record) + ": '" + key + "' must be an integer, got " + v.dump());
  }
  if (n <= 0) throw ValueError(std::string(record) + ": '" + key + "' must be positive, got " + std::to_string(n));
  return n;
}

// Only a real boolean is accepted; the text "true" or the number 1 throws. An absent key gives the
// fallback.
bool flag_of(const char* record, const Json& spec, const char* key, bool fallback) {
  if (!spec.contains(key)) return fallback;
  const Json& v = spec.at(key);
  if (!v.is_boolean()) throw ValueError(std::string(record) + ": '" + key + "' must be true or false, got " + v.dump());
  return v.get<bool>();
}

const Json& list_of(const char* record, const Json& spec, const char* key) {
  // The shared static empty array lets absent or null lists return a reference; callers only
  // iterate it.
  static const Json empty = Json::array();
  if (!spec.contains(key) || spec.at(key).is_null()) return empty;
  const Json& v = spec.at(key);
  if (!v.is_array()) throw ValueError(std::string(record) + ": '" + key + "' must be a list, got " + v.dump());
  return v;
}

// Single-quoted text as Python prints it. A backslash or single quote gets a backslash before it,
// so it's becomes 'it\'s'; other characters are copied unchanged.
std::string repr_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}
std::string repr_text(const std::optional<std::string>& s) { return s ? repr_text(*s) : "None"; }
const char* py_bool(bool b) { return b ? "True" : "False"; }

template <class T>
std::string list_str(const std::vector<T>& items) {
  std::string out = "[";
  // Each element's str() joined by ", ", for example [Disk(size=10, label='')].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].str();
  return out + "]";
}

template <class T>
Json list_dict(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.to_dict());
  return out;
}

// nullopt becomes JSON null rather than a missing key, so to_dict writes every field.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

const std::regex& mac_form() {
  // Compiled once; regex_match must cover the whole text and upper-case hex is refused.
  static const std::regex re("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
  return re;
}

}  // namespace

// ---- Port

Port Port::from_spec(const Json& spec) {
  check_keys("Port", spec, {"mac", "ip"}, {"mac", "ip"});
  Port p;
  p.mac = text_of("Port", spec, "mac");
  if (!std::regex_match(p.mac, mac_form()))
    throw ValueError("Port: 'mac' must be six colon-separated lower-case hex octets, got " + repr_text(p.mac));
  // `ip` is required but may be null; otherwise it must be text that IPv4Address::parse accepts.
  if (!spec.at("ip").is_null()) p.ip = IPv4Address::parse(text_of("Port", spec, "ip"));
  return p;
}

std::string Port::gen_mac() {
  unsigned char b[3];
  // RAND_bytes returns 1 on success; anything else throws instead of returning a MAC built from
  // unfilled bytes.
  if (RAND_bytes(b, sizeof b) != 1) throw ZandrelException("the system's secure random source failed");
  static const char hex[] = "0123456789abcdef";
  // Each random byte becomes two lower-case hex digits after the prefix, so bytes 0x0a, 0xff, 0x01
  // give 52:54:00:0a:ff:01, which matches mac_form.
  std::string mac = "52:54:00";
  for (unsigned char o : b) {
    mac += ':';
    mac += hex[o >> 4];
    mac += hex[o & 15];
  }
  return mac;
}

Port Port::port_with_random_mac() { return Port{gen_mac(), std::nullopt}; }

Json Port::to_dict() const {
  Json d = Json::object();
  d["mac"] = mac;
  d["ip"] = ip ? Json(ip->str()) : Json(nullptr);
  return d;
}

std::string Port::str() const { return "Port(mac=" + repr_text(mac) + ", ip=" + (ip ? "IPv4Address('" + ip->str() + "')" : "None") + ")"; }

// ---- Network

Network Network::dummy() { return Network{"dummy", IPv4Network::parse("0.0.0.0/24"), false, false}; }

Network Network::from_spec(const Json& spec) {
  // Only name and cidr are required; dhcp falls back to false and managed_network to true.
  check_keys("Network", spec, {"name", "cidr", "dhcp", "managed_network"}, {"name", "cidr"});
  Network n;
  n.name = text_of("Network", spec, "name");
  require_plain_name("network", n.name);
  n.cidr = IPv4Network::parse(text_of("Network", spec, "cidr"));
  n.dhcp = flag_of("Network", spec, "dhcp", false);
  n.managed_network = flag_of("Network", spec, "managed_network", true);
  return n;
}

Json Network::to_dict() const {
  Json d = Json::object();
  d["name"] = name;
  d["cidr"] = cidr.str();
  d["dhcp"] = dhcp;
  d["managed_network"] = managed_network;
  return d;
}

std::string Network::str() const {
  return "Network(name=" + repr_text(name) + ", cidr=IPv4Network('" + cidr.str() + "'), dhcp=" + py_bool(dhcp) +
         ", managed_network=" + py_bool(managed_network) + ")";
}

// ---- Disk

std::string Disk::uuid(const std::string& node_uuid) const { return uuid5(node_uuid, label); }

Disk Disk::from_spec(const Json& spec) {
  check_keys("Disk", spec, {"size", "label"}, {"size"});
  Disk d;
  // size "20" and 20 both become 20; zero or negative fails.
  d.size = count_of("Disk", "size", spec.at("size"));
  if (spec.contains("label")) d.label = text_of("Disk", spec, "label");
  return d;
}

Json Disk::to_dict() const {
  Json d = Json::object();
  d["size"] = size;
  d["label"] = label;
  return d;
}

std::string Disk::str() const { return "Disk(size=" + std::to_string(size) + ", label=" + repr_text(label) + ")"; }

// ---- Node and Bootstrap

void Node::fill_from_spec(Node& n, const Json& spec) {
  // No key is required: an absent key leaves the field as `n` already holds it, which differs
  // between a Node and a Bootstrap.
  check_keys("Node", spec, {"uuid", "name", "memory", "cores", "disks", "image", "image_uri", "ports"}, {});
  if (spec.contains("uuid")) {
    // The UUID names the domain and is the namespace of the disk UUIDs.
    auto text = text_of("Node", spec, "uuid");
    // The canonical form is stored because it is the namespace Disk::uuid hashes disk labels in.
    auto canonical = canonical_uuid(text);
    if (!canonical) throw ValueError("Node: 'uuid' is not a UUID: " + repr_text(text));
    n.uuid = *canonical;
  }
  if (spec.contains("name")) n.name = text_of("Node", spec, "name");
  // Runs even when `name` is absent, so the default name is checked as well.
  require_plain_name("machine", n.name);
  if (spec.contains("memory")) n.memory = count_of("Node", "memory", spec.at("memory"));
  if (spec.contains("cores")) n.cores = count_of("Node", "cores", spec.at("cores"));
  // Cleared before reading, so a spec without `disks` gives no disks at all, dropping the defaults
  // (Bootstrap's two included).
  n.disks.clear();
  for (const auto& d : list_of("Node", spec, "disks")) n.disks.push_back(Disk::from_spec(d));
  n.image = optional_text("Node", spec, "image");
  n.image_uri = optional_text("Node", spec, "image_uri");
  // Likewise, a spec without `ports` leaves the machine with none.
  n.ports.clear();
  for (const auto& p : list_of("Node", spec, "ports")) n.ports.push_back(Port::from_spec(p));
}

Node Node::from_spec(const Json& spec) {
  Node n;
  fill_from_spec(n, spec);
  return n;
}

Json Node::to_dict() const {
  Json d = Json::object();
  d["uuid"] = uuid;
  d["name"] = name;
  d["memory"] = memory;
  d["cores"] = cores;
  d["disks"] = list_dict(disks);
  d["image"] = opt_json(image);
  d["image_uri"] = opt_json(image_uri);
  d["ports"] = list_dict(ports);
  return d;
}

std::string Node::fields_str() const {
  return "(uuid=UUID('" + uuid + "'), name=" + repr_text(name) + ", memory=" + std::to_string(memory) +
         ", cores=" + std::to_string(cores) + ", disks=" + list_str(disks) + ", image=" + repr_text(image) +
         ", image_uri=" + repr_text(image_uri) + ", ports=" + list_str(ports) + ")";
}

std::string Node::str() const { return "Node" + fields_str(); }

Bootstrap Bootstrap::from_node(const Node& node) {
  Bootstrap b;
  // Copies every Node field into the base part, replacing Bootstrap's default name and disks.
  static_cast<Node&>(b) = node;
  return b;
}

Bootstrap Bootstrap::from_spec(const Json& spec) {
  Bootstrap b;
  // Starts from Bootstrap's defaults, so an absent name stays "zandrel-bootstrap"; the disks still
  // come only from the spec.
  fill_from_spec(b, spec);
  return b;
}

std::string Bootstrap::str() const { return "Bootstrap" + fields_str(); }

// ---- Hypervisor

Hypervisor Hypervisor::from_spec(const Json& spec) {
  check_keys("Hypervisor", spec,
             {"network_type", "network", "connection_uri", "storage_pool", "kind", "machine_prefix", "iface_rom_file"},
             {"network_type", "network", "connection_uri"});
  Hypervisor h;
  h.network_type = text_of("Hypervisor", spec, "network_type");
  h.network = text_of("Hypervisor", spec, "network");
  h.connection_uri = text_of("Hypervisor", spec, "connection_uri");
  if (spec.contains("storage_pool")) h.storage_pool = text_of("Hypervisor", spec, "storage_pool");
  if (spec.contains("kind")) h.kind = text_of("Hypervisor", spec, "kind");
  if (spec.contains("machine_prefix")) h.machine_prefix = text_of("Hypervisor", spec, "machine_prefix");
  if (spec.contains("iface_rom_file")) h.iface_rom_file = text_of("Hypervisor", spec, "iface_rom_file");
  // Checked after any override, so the default "default" passes the same check.
  require_plain_name("storage pool", h.storage_pool);
  return h;
}

bool Hypervisor::is_valid(const Network& net) const {
  static const std::regex quad(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  std::smatch m;
  // A URI without a dotted quad (a host name or a local socket) is accepted.
  if (!std::regex_search(connection_uri, m, quad)) return true;
  if (!IPv4Address::is_valid(m.str())) return false;
  return net.cidr.contains(IPv4Address::parse(m.str()));
}

Json Hypervisor::to_dict() const {
  Json d = Json::object();
  d["network_type"] = network_type;
  d["network"] = network;
  d["connection_uri"] = connection_uri;
  d["storage_pool"] = storage_pool;
  d["kind"] = kind;
  d["machine_prefix"] = machine_prefix;
  d["iface_rom_file"] = iface_rom_file;
  return d;
}

std::string Hypervisor::str() const {
  return "Hypervisor(network_type=" + repr_text(network_type) + ", network=" + repr_text(network) +
         ", connection_uri=" + repr_text(connection_uri) + ", storage_pool=" + repr_text(storage_pool) +
         ", kind=" + repr_text(kind) + ", machine_prefix=" + repr_text(machine_prefix) +
         ", iface_rom_file=" + repr_text(iface_rom_file) + ")";
}

// ---- Stand

bool Stand::is_valid() const {
  // The dummy network left by empty_stand keeps a stand invalid until a real one is set.
  if (network.is_dummy()) return false;
  if (bootstraps.empty()) return false;
  bool any_image = false;
  // A bootstrap with an image set, even "", satisfies this; has_bootstrap_image also requires the
  // text to be non-empty.
  for (const auto& b : bootstraps) any_image = any_image || b.image.has_value();
  if (!any_image) return false;
  // Every hypervisor must pass; a stand without hypervisors passes this step.
  for (const auto& h : hypervisors)
    if (!h.is_valid(network)) return false;
  return true;
}

bool Stand::has_bootstrap_image() const {
  for (const auto& b : bootstraps)
    if (b.image && !b.image->empty()) return true;
  return false;
}

void Stand::set_bootstrap_image(const std::string& image) {
  // Overwrites the image of every bootstrap, including those that had one.
  for (auto& b : bootstraps) b.image = image;
}

Stand Stand::single_bootstrap_stand(const SingleBootstrapArgs& a) {
  Bootstrap b;
  b.name = a.bootstrap_name;
  b.image = a.image;
  b.image_uri = a.image_uri;
  b.cores = a.cores;
  b.memory = a.memory;
  // The first port carries core_ip (nullopt when not given); the second has no address. Both MACs
  // are random.
  b.ports = {Port{Port::gen_mac(), a.core_ip}, Port::port_with_random_mac()};
  b.disks = {Disk{10, "root-volume"}, Disk{10, "data"}};
  if (a.disks) {
    // When sizes are given there must be exactly two, each read by count_of, so {"20", 50} gives
    // 20 and 50; the labels stay fixed.
    if (a.disks->size() != 2) throw ValueError("Core node requires exactly 2 disks!");
    b.disks[0].size = count_of("Bootstrap", "disks", (*a.disks)[0]);
    b.disks[1].size = count_of("Bootstrap", "disks", (*a.disks)[1]);
  }
  // Field order: network, boot_network, bootstraps, no baremetals, hypervisors, name.
  Stand s{a.network, a.boot_network, {b}, {}, a.hypervisors, a.name};
  return s;
}

Stand Stand::empty_stand(const std::string& name, std::optional<Network> network, std::optional<Network> boot_network) {
  // Absent networks become the dummy network, which makes the stand invalid for is_valid.
  return Stand{network.value_or(Network::dummy()), boot_network.value_or(Network::dummy()), {}, {}, {}, name};
}

Stand Stand::from_spec(const Json& spec) {
  check_keys("Stand", spec, {"network", "boot_network", "bootstraps", "baremetals", "hypervisors", "name"}, {});
  Stand s = empty_stand();
  if (spec.contains("name")) s.name = text_of("Stand", spec, "name");
  // A null network counts as absent and leaves the dummy in place.
  if (spec.contains("network") && !spec.at("network").is_null()) s.network = Network::from_spec(spec.at("network"));
  if (spec.contains("boot_network") && !spec.at("boot_network").is_null())
    s.boot_network = Network::from_spec(spec.at("boot_network"));
  // Bootstraps are parsed with Bootstrap defaults and baremetals with Node defaults.
  for (const auto& b : list_of("Stand", spec, "bootstraps")) s.bootstraps.push_back(Bootstrap::from_spec(b));
  for (const auto& n : list_of("Stand", spec, "baremetals")) s.baremetals.push_back(Node::from_spec(n));
  for (const auto& h : list_of("Stand", spec, "hypervisors")) s.hypervisors.push_back(Hypervisor::from_spec(h));
  return s;
}

Json Stand::to_dict() const {
  Json d = Json::object();
  d["network"] = network.to_dict();
  d["boot_network"] = boot_network.to_dict();
  d["bootstraps"] = list_dict(bootstraps);
  d["baremetals"] = list_dict(baremetals);
  d["hypervisors"] = list_dict(hypervisors);
  d["name"] = name;
  return d;
}

std::string Stand::str() const {
  return "Stand(network=" + network.str() + ", boot_network=" + boot_network.str() + ", bootstraps=" +
         list_str(bootstraps) + ", baremetals=" + list_str(baremetals) + ", hypervisors=" + list_str(hypervisors) +
         ", name=" + repr_text(name) + ")";
}

}  // namespace zandrel::stand
