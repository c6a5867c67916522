// The XML documents handed to libvirt: one fixed domain document per
// machine, and the NAT and isolated network documents. Machines of a stand
// carry their identity as `corvane:` tags inside the domain's metadata.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/ipv4.hpp"

namespace zandrel::libvirt {

// Bound to the `corvane` prefix in every domain; machines are recognised by
// the prefixed element names, never by this URI.
inline constexpr const char* CORVANE_NAMESPACE = "https://schemas.zandrel.dev/xmlns/corvane/1";

using TagAttributes = std::vector<std::pair<std::string, std::string>>;

// One metadata tag in its text form: `<name attrs >content</name>`, or
// `<name attrs />` without content. Values are XML-escaped.
std::string format_tag(const std::string& name, const TagAttributes& attributes,
                       const std::optional<std::string>& content = std::nullopt);

struct DiskElement {
  enum class Kind { File, Block, ConfigDrive };
  Kind kind = Kind::File;
  std::string path;  // volume or image path
  std::string dev;   // "vda"...; the config drive is always "sda"
};

struct InterfaceElement {
  bool managed = true;  // a libvirt network; false: a Linux bridge
  std::string source;   // network or bridge name
  std::string mac;
};

struct DomainDocument {
  std::string name;
  std::string uuid;
  std::vector<std::string> tags;  // formatted with format_tag
  long long memory_mib = 1024;
  long long cores = 1;
  std::string boot_mode = "hd";  // or "network"
  // Hosts without KVM run machines under QEMU's emulator (TCG), which
  // refuses host-passthrough (virt_mode of the libvirt layer).
  std::string virt_type = "kvm";
  std::string cpu_mode = "host-passthrough";
  std::vector<DiskElement> disks;
  std::vector<InterfaceElement> interfaces;
};

// Throws ValueError when a tag is not well-formed XML.
std::string domain_xml_document(const DomainDocument& doc);

// NAT network: gateway at index 1; with DHCP a range from index 10 to 100.
std::string nat_network_xml(const std::string& name, const IPv4Network& cidr, bool dhcp);
std::string isolated_network_xml(const std::string& name);

}  // namespace zandrel::libvirt
