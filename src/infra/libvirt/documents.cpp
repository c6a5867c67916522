/*
 * Builds libvirt XML text for domains and networks with pugixml. domain_xml_document lays out a
 * fixed q35 machine with OVMF firmware from a DomainDocument and adds its disks and interfaces. It
 * splices the caller's preformatted metadata tags in as raw text after printing, because pugixml
 * would escape them if they were set as element text; format_tag produces such tags. The network
 * builders produce NAT and isolated network definitions. Every document is printed with two-space
 * indentation and no XML declaration.
 */
#include "infra/libvirt/documents.hpp"

#include <pugixml.hpp>

#include <sstream>

#include "utils/errors.hpp"
#include "utils/text.hpp"

namespace zandrel::libvirt {

namespace {

// Replaces the five XML-special characters, so "a<b & 'c'" becomes "a&lt;b &amp; &apos;c&apos;".
// It is used for both attribute values and tag content.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Appends an element with its attributes in the listed order, plus a text child only when text is
// non-null. It returns the element so calls can nest.
pugi::xml_node child(pugi::xml_node parent, const char* name, std::initializer_list<std::pair<const char*, std::string>> attrs = {},
                     const char* text = nullptr) {
  auto n = parent.append_child(name);
  for (const auto& [k, v] : attrs) n.append_attribute(k).set_value(v.c_str());
  if (text) n.text().set(text);
  return n;
}

std::string print(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

// Stands in for the raw tags until the document is printed.
constexpr const char* TAGS_PLACEHOLDER = "@@corvane-tags@@";

// File disks are qcow2 images, and block disks are raw with discard set to unmap. Any other kind
// becomes the read-only CD-ROM, always with target sda on the SATA bus.
void add_disk(pugi::xml_node devices, const DiskElement& d) {
  using K = DiskElement::Kind;
  if (d.kind == K::File) {
    auto disk = child(devices, "disk", {{"type", "file"}, {"device", "disk"}});
    child(disk, "driver", {{"name", "qemu"}, {"type", "qcow2"}});
    child(disk, "source", {{"file", d.path}});
    child(disk, "target", {{"dev", d.dev}, {"bus", "virtio"}});
  } else if (d.kind == K::Block) {
    auto disk = child(devices, "disk", {{"type", "block"}, {"device", "disk"}});
    child(disk, "driver", {{"name", "qemu"}, {"type", "raw"}, {"discard", "unmap"}});
    child(disk, "source", {{"dev", d.path}});
    child(disk, "target", {{"dev", d.dev}, {"bus", "virtio"}});
  } else {
    auto disk = child(devices, "disk", {{"type", "file"}, {"device", "cdrom"}});
    child(disk, "driver", {{"name", "qemu"}, {"type", "raw"}});
    child(disk, "source", {{"file", d.path}});
    child(disk, "target", {{"dev", "sda"}, {"bus", "sata"}});
    child(disk, "readonly");
  }
}

void add_interface(pugi::xml_node devices, const InterfaceElement& i) {
  // Managed interfaces attach to a libvirt network by name, and the others attach to a host
  // bridge. The same flag also picks the name of the source attribute.
  auto iface = child(devices, "interface", {{"type", i.managed ? "network" : "bridge"}});
  child(iface, "source", {{i.managed ? "network" : "bridge", i.source}});
  child(iface, "mac", {{"address", i.mac}});
  child(iface, "model", {{"type", "virtio"}});
}

}  // namespace

// Attribute values and content are escaped, but the tag name is not. For example,
// ("corvane:image", {{"uri", "a&b"}}) gives <corvane:image uri="a&amp;b" />, self-closing because
// there is no content.
std::string format_tag(const std::string& name, const TagAttributes& attributes, const std::optional<std::string>& content) {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : attributes) pairs.push_back(k + "=\"" + escape(v) + "\"");
  std::string head = "<" + name + " " + join(pairs, " ");
  if (!content) return head + " />";
  return head + " >" + escape(*content) + "</" + name + ">";
}

std::string domain_xml_document(const DomainDocument& d) {
  // The tags are joined with a newline and two tabs so each sits on its own line inside the
  // printed metadata element.
  std::string joined = join(d.tags, "\n\t\t");
  {
    // The tags go into the document verbatim; make sure they cannot break it.
    pugi::xml_document check;
    // Wrapping the tags in one root element lets several sibling tags parse as a single document.
    // An unescaped "<" or an unclosed tag makes the load fail.
    std::string wrapped = std::string("<t xmlns:corvane=\"") + CORVANE_NAMESPACE + "\">" + joined + "</t>";
    if (!check.load_buffer(wrapped.data(), wrapped.size()))
      throw ValueError("metadata tags are not well-formed XML: " + joined);
  }

  pugi::xml_document doc;
  auto domain = child(doc, "domain", {{"type", d.virt_type}});
  child(domain, "name", {}, d.name.c_str());
  child(domain, "uuid", {}, d.uuid.c_str());
  auto meta = child(child(domain, "metadata"), "corvane:corvane", {{"xmlns:corvane", CORVANE_NAMESPACE}});
  // The placeholder holds no character that print() would escape, so it appears verbatim in the
  // output and can be found and replaced after printing.
  meta.text().set(TAGS_PLACEHOLDER);
  // Memory is given in MiB and written in KiB: 2048 << 10 = 2097152.
  std::string kib = std::to_string(d.memory_mib << 10);
  child(domain, "memory", {}, kib.c_str());
  child(domain, "currentMemory", {}, kib.c_str());
  child(domain, "vcpu", {}, std::to_string(d.cores).c_str());

  auto os = child(domain, "os");
  child(os, "type", {{"arch", "x86_64"}, {"machine", "q35"}}, "hvm");
  child(os, "loader", {{"readonly", "yes"}, {"type", "pflash"}}, "/usr/share/OVMF/OVMF_CODE_4M.fd");
  child(os, "nvram", {{"template", "/usr/share/OVMF/OVMF_VARS_4M.fd"}});
  // Network mode tries the network first and then the disk; hd mode boots only from the disk.
  if (d.boot_mode == "network") {
    child(os, "boot", {{"dev", "network"}});
    child(os, "boot", {{"dev", "hd"}});
  } else if (d.boot_mode == "hd") {
    child(os, "boot", {{"dev", "hd"}});
  } else {
    throw ValueError("Unknown boot mode: " + d.boot_mode);
  }

  auto features = child(domain, "features");
  child(features, "acpi");
  child(features, "apic");
  child(features, "vmport", {{"state", "off"}});
  child(domain, "cpu", {{"mode", d.cpu_mode}});
  auto clock = child(domain, "clock", {{"offset", "utc"}});
  child(clock, "timer", {{"name", "rtc"}, {"tickpolicy", "catchup"}});
  child(clock, "timer", {{"name", "pit"}, {"tickpolicy", "delay"}});
  child(clock, "timer", {{"name", "hpet"}, {"present", "no"}});
  auto pm = child(domain, "pm");
  child(pm, "suspend-to-mem", {{"enabled", "no"}});
  child(pm, "suspend-to-disk", {{"enabled", "no"}});

  auto devices = child(domain, "devices");
  child(devices, "emulator", {}, "/usr/bin/qemu-system-x86_64");
  for (const auto& disk : d.disks) add_disk(devices, disk);
  child(devices, "controller", {{"type", "usb"}, {"model", "qemu-xhci"}, {"ports", "5"}});
  child(devices, "controller", {{"type", "pci"}, {"model", "pcie-root"}});
  for (int i = 0; i < 9; ++i) child(devices, "controller", {{"type", "pci"}, {"model", "pcie-root-port"}});
  for (const auto& iface : d.interfaces) add_interface(devices, iface);
  child(devices, "console", {{"type", "pty"}});
  auto agent = child(devices, "channel", {{"type", "unix"}});
  child(agent, "source", {{"mode", "bind"}});
  child(agent, "target", {{"type", "virtio"}, {"name", "org.qemu.guest_agent.0"}});
  auto spice = child(devices, "channel", {{"type", "spicevmc"}});
  child(spice, "target", {{"type", "virtio"}, {"name", "com.redhat.spice.0"}});
  child(devices, "input", {{"type", "tablet"}, {"bus", "usb"}});
  auto graphics = child(devices, "graphics", {{"type", "spice"}, {"port", "-1"}, {"tlsPort", "-1"}, {"autoport", "yes"}});
  child(graphics, "image", {{"compression", "off"}});
  child(child(devices, "video"), "model", {{"type", "qxl"}});
  child(devices, "redirdev", {{"bus", "usb"}, {"type", "spicevmc"}});
  child(devices, "memballoon", {{"model", "virtio"}});
  child(child(devices, "rng", {{"model", "virtio"}}), "backend", {{"model", "random"}}, "/dev/urandom");

  std::string text = print(doc);
  auto at = text.find(TAGS_PLACEHOLDER);
  // The placeholder is always found here, because it was set as the metadata text above.
  text.replace(at, std::string_view(TAGS_PLACEHOLDER).size(), joined);
  return text;
}

// The address is cidr.at(1), and the DHCP range runs from cidr.at(10) to cidr.at(100). The DHCP
// range is added only when dhcp is set.
std::string nat_network_xml(const std::string& name, const IPv4Network& cidr, bool dhcp) {
  pugi::xml_document doc;
  auto net = child(doc, "network");
  child(net, "name", {}, name.c_str());
  child(net, "forward", {{"mode", "nat"}});
  // Without DHCP the domain element carries the literal name "network".
  child(net, "domain", {{"name", dhcp ? name : std::string("network")}});
  auto ip = child(net, "ip", {{"address", cidr.at(1).str()}, {"netmask", cidr.netmask().str()}});
  if (dhcp) child(child(ip, "dhcp"), "range", {{"start", cidr.at(10).str()}, {"end", cidr.at(100).str()}});
  return print(doc);
}

// Without a forward element, libvirt treats the network as isolated, with no route off the host.
std::string isolated_network_xml(const std::string& name) {
  pugi::xml_document doc;
  auto net = child(doc, "network");
  child(net, "name", {}, name.c_str());
  child(net, "domain", {{"name", name}});
  return print(doc);
}

}  // namespace zandrel::libvirt
