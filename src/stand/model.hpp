// The records that describe a stand: its machines, the two networks that
// join them and the hypervisors that host them. No I/O: they validate and
// convert between stand specs (dictionaries), records and text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/command_args.hpp"
#include "utils/ipv4.hpp"
#include "utils/json.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel::stand {

struct Port {
  std::string mac;
  std::optional<IPv4Address> ip;

  // Keys `mac` and `ip` are both required; `ip` may be null.
  static Port from_spec(const Json& spec);
  // "52:54:00:" and three random octets.
  static std::string gen_mac();
  static Port port_with_random_mac();
  Json to_dict() const;
  std::string str() const;
  bool operator==(const Port&) const = default;
};

struct Network {
  std::string name;
  IPv4Network cidr;
  bool dhcp = false;
  bool managed_network = true;

  static Network dummy();
  bool is_dummy() const { return name == "dummy"; }
  static Network from_spec(const Json& spec);
  Json to_dict() const;
  std::string str() const;
  bool operator==(const Network&) const = default;
};

struct Disk {
  int64_t size = 0;  // GB
  std::string label;

  // Version-5 UUID of the label in the namespace of the machine's UUID.
  std::string uuid(const std::string& node_uuid) const;
  static Disk from_spec(const Json& spec);
  Json to_dict() const;
  std::string str() const;
  bool operator==(const Disk&) const = default;
};

struct Node {
  std::string uuid = random_uuid4();
  std::string name = "zandrel-node";
  int64_t memory = 1024;  // MiB
  int64_t cores = 1;
  std::vector<Disk> disks{Disk{10, ""}};
  std::optional<std::string> image;
  std::optional<std::string> image_uri;
  std::vector<Port> ports;

  // Every key optional; a missing `disks` gives no disks at all.
  static Node from_spec(const Json& spec);
  Json to_dict() const;
  std::string str() const;
  bool operator==(const Node&) const = default;

protected:
  static void fill_from_spec(Node& node, const Json& spec);
  std::string fields_str() const;
};

struct Bootstrap : Node {
  Bootstrap() {
    name = "zandrel-bootstrap";
    disks = {Disk{10, "root-volume"}, Disk{10, "data"}};
  }
  static Bootstrap from_node(const Node& node);
  static Bootstrap from_spec(const Json& spec);
  std::string str() const;
  bool operator==(const Bootstrap&) const = default;
};

struct Hypervisor {
  std::string network_type;
  std::string network;
  std::string connection_uri;
  std::string storage_pool = "default";
  std::string kind = "libvirt";
  std::string machine_prefix = "vm-";
  std::string iface_rom_file = "/usr/share/qemu/1af41041.rom";

  static Hypervisor from_spec(const Json& spec);
  // Whether the host named in the connection URI may serve a stand whose
  // main network is `network`.
  bool is_valid(const Network& network) const;
  Json to_dict() const;
  std::string str() const;
  bool operator==(const Hypervisor&) const = default;
};

struct Stand {
  Network network;
  Network boot_network;
  std::vector<Bootstrap> bootstraps;
  std::vector<Node> baremetals;
  std::vector<Hypervisor> hypervisors;
  std::string name = "dev-stand";

  bool is_valid() const;
  bool has_bootstrap_image() const;
  void set_bootstrap_image(const std::string& image);

  struct SingleBootstrapArgs {
    std::optional<std::string> image;
    std::optional<std::string> image_uri;
    std::optional<IPv4Address> core_ip;
    Network network;
    Network boot_network;
    int64_t cores = 1;
    int64_t memory = 1024;
    std::optional<std::vector<Json>> disks;  // exactly two sizes when given
    std::string name = "dev-stand";
    std::string bootstrap_name = "bootstrap";
    std::vector<Hypervisor> hypervisors;
  };
  static Stand single_bootstrap_stand(const SingleBootstrapArgs& args);
  static Stand empty_stand(const std::string& name = "dev-stand", std::optional<Network> network = std::nullopt,
                           std::optional<Network> boot_network = std::nullopt);
  static Stand from_spec(const Json& spec);

  // Every field present; UUIDs, addresses and networks as text, absent as null.
  Json to_dict() const;
  std::string str() const;
  bool operator==(const Stand&) const = default;
};

// Names that end up in command lines and file paths (machines, networks,
// pools, prefixes) must not read as an option or a path: the one check for
// every name that reaches a command line.
using zandrel::require_plain_name;

}  // namespace zandrel::stand
