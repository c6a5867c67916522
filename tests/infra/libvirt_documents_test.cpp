/*
 * Tests for the builders that turn plain values into libvirt XML text: tags for the domain
 * metadata, a whole domain document, and NAT or isolated network documents. Each document is
 * compared character for character with an expected text and then passed to libvirt_schema_errors,
 * where an empty result means the schema accepts it. sample_domain provides one domain with every
 * disk kind and both interface kinds, so that a single comparison covers every branch of the
 * domain builder.
 */
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "fake_libvirt.hpp"
#include "infra/libvirt/documents.hpp"

using namespace zandrel;
using namespace zandrel::libvirt;
using testing_support::libvirt_schema_errors;

namespace {

// Covers each DiskElement kind (file, block, config drive) and one network and one bridge
// interface, so every disk and interface element form appears in the expected domain text.
DomainDocument sample_domain() {
  DomainDocument d;
  d.name = "vm-3f2a9c1b-core";
  d.uuid = "3f2a9c1b-0000-4000-8000-000000000001";
  // The image tag's attribute value holds an ampersand, which must come out as &amp; inside the
  // metadata.
  d.tags = {format_tag("corvane:stand", {}, "dev"), format_tag("corvane:image", {{"uri", "http://x/a&b"}})};
  // Memory is given in MiB; the document writes KiB, so 2048 becomes 2048 * 1024 = 2097152 in both
  // memory and currentMemory.
  d.memory_mib = 2048;
  d.cores = 2;
  d.boot_mode = "network";
  d.disks = {{DiskElement::Kind::File, "/pool/a.qcow2", "vda"},
             {DiskElement::Kind::Block, "/dev/zvol/b", "vdb"},
             {DiskElement::Kind::ConfigDrive, "/cd/vm-config-drive.iso", "sda"}};
  // The leading flag picks the interface type: true gives type="network" with a source network,
  // false gives type="bridge" with a source bridge.
  d.interfaces = {{true, "net-main", "52:54:00:00:00:01"}, {false, "br0", "52:54:00:00:00:02"}};
  return d;
}

}  // namespace

// An empty attribute list still leaves the two spaces around the missing attributes, and a tag
// with no text is written self-closing with " />".
TEST(LibvirtDocuments, TagTextForm) {
  EXPECT_EQ(format_tag("corvane:stand", {}, "dev"), "<corvane:stand  >dev</corvane:stand>");
  // Attribute values escape & as &amp; and a double quote as &quot;, so a URL cannot end the
  // attribute early.
  EXPECT_EQ(format_tag("corvane:image", {{"uri", "http://h/i?a=1&b=\"2\""}}),
            "<corvane:image uri=\"http://h/i?a=1&amp;b=&quot;2&quot;\" />");
  // Attributes keep the order they were given in, and element text escapes < and > as &lt; and
  // &gt;.
  EXPECT_EQ(format_tag("corvane:network", {{"cidr", "10.20.0.0/22"}, {"managed_network", "1"}, {"dhcp", "0"}}, "<net>"),
            "<corvane:network cidr=\"10.20.0.0/22\" managed_network=\"1\" dhcp=\"0\" >&lt;net&gt;</corvane:network>");
}

// Boot mode "network" puts a network boot entry before hd, and the q35 machine is given nine
// pcie-root-port controllers after pcie-root.
TEST(LibvirtDocuments, DomainDocumentExactAndValid) {
  // Appended piece by piece: GCC 12 warns falsely on chained temporaries here.
  const std::string expected = std::string(R"(<domain type="kvm">
  <name>vm-3f2a9c1b-core</name>
  <uuid>3f2a9c1b-0000-4000-8000-000000000001</uuid>
  <metadata>
    <corvane:corvane xmlns:corvane=")").append(CORVANE_NAMESPACE).append(R"("><corvane:stand  >dev</corvane:stand>
		<corvane:image uri="http://x/a&amp;b" /></corvane:corvane>
  </metadata>
  <memory>2097152</memory>
  <currentMemory>2097152</currentMemory>
  <vcpu>2</vcpu>
  <os>
    <type arch="x86_64" machine="q35">hvm</type>
    <loader readonly="yes" type="pflash">/usr/share/OVMF/OVMF_CODE_4M.fd</loader>
    <nvram template="/usr/share/OVMF/OVMF_VARS_4M.fd" />
    <boot dev="network" />
    <boot dev="hd" />
  </os>
  <features>
    <acpi />
    <apic />
    <vmport state="off" />
  </features>
  <cpu mode="host-passthrough" />
  <clock offset="utc">
    <timer name="rtc" tickpolicy="catchup" />
    <timer name="pit" tickpolicy="delay" />
    <timer name="hpet" present="no" />
  </clock>
  <pm>
    <suspend-to-mem enabled="no" />
    <suspend-to-disk enabled="no" />
  </pm>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type="file" device="disk">
      <driver name="qemu" type="qcow2" />
      <source file="/pool/a.qcow2" />
      <target dev="vda" bus="virtio" />
    </disk>
    <disk type="block" device="disk">
      <driver name="qemu" type="raw" discard="unmap" />
      <source dev="/dev/zvol/b" />
      <target dev="vdb" bus="virtio" />
    </disk>
    <disk type="file" device="cdrom">
      <driver name="qemu" type="raw" />
      <source file="/cd/vm-config-drive.iso" />
      <target dev="sda" bus="sata" />
      <readonly />
    </disk>
    <controller type="usb" model="qemu-xhci" ports="5" />
    <controller type="pci" model="pcie-root" />
)").append([] {
    std::string s;
    // Nine identical root-port lines, each indented four spaces and ending in a newline, to match
    // the builder's output exactly.
    for (int i = 0; i < 9; ++i) s += "    <controller type=\"pci\" model=\"pcie-root-port\" />\n";
    return s;
  }()).append(R"(    <interface type="network">
      <source network="net-main" />
      <mac address="52:54:00:00:00:01" />
      <model type="virtio" />
    </interface>
    <interface type="bridge">
      <source bridge="br0" />
      <mac address="52:54:00:00:00:02" />
      <model type="virtio" />
    </interface>
    <console type="pty" />
    <channel type="unix">
      <source mode="bind" />
      <target type="virtio" name="org.qemu.guest_agent.0" />
    </channel>
    <channel type="spicevmc">
      <target type="virtio" name="com.redhat.spice.0" />
    </channel>
    <input type="tablet" bus="usb" />
    <graphics type="spice" port="-1" tlsPort="-1" autoport="yes">
      <image compression="off" />
    </graphics>
    <video>
      <model type="qxl" />
    </video>
    <redirdev bus="usb" type="spicevmc" />
    <memballoon model="virtio" />
    <rng model="virtio">
      <backend model="random">/dev/urandom</backend>
    </rng>
  </devices>
</domain>
)");
  // Beyond the exact text, the schema check shows the output is a document libvirt would accept,
  // not just one that matches by chance.
  auto xml = domain_xml_document(sample_domain());
  EXPECT_EQ(xml, expected);
  EXPECT_EQ(libvirt_schema_errors(xml, "domain"), "");
}

// Boot mode "hd" leaves only the hard disk boot entry, and a tag that is not one well-formed
// element is refused rather than pasted into the metadata.
TEST(LibvirtDocuments, HardDiskBootAloneAndBrokenTagsRefused) {
  auto d = sample_domain();
  d.boot_mode = "hd";
  auto xml = domain_xml_document(d);
  EXPECT_NE(xml.find("<boot dev=\"hd\" />"), std::string::npos);
  EXPECT_EQ(xml.find("<boot dev=\"network\""), std::string::npos);
  // The tag closes </metadata> and opens <devices>, so pasting it in as it stands would move text
  // out of the metadata element.
  d.tags = {"<corvane:stand>x</corvane:stand></metadata><devices>"};
  EXPECT_THROW(domain_xml_document(d), ValueError);
}

TEST(LibvirtDocuments, NetworkDocumentsExactAndValid) {
  auto cidr = IPv4Network::parse("10.20.0.0/22");
  struct Case {
    std::string xml, expected;
  } cases[] = {
      {nat_network_xml("zandrel-main", cidr, true), R"(<network>
  <name>zandrel-main</name>
  <forward mode="nat" />
  <domain name="zandrel-main" />
  <ip address="10.20.0.1" netmask="255.255.252.0">
    <dhcp>
      <range start="10.20.0.10" end="10.20.0.100" />
    </dhcp>
  </ip>
</network>
)"},
      {nat_network_xml("zandrel-main", cidr, false), R"(<network>
  <name>zandrel-main</name>
  <forward mode="nat" />
  <domain name="network" />
  <ip address="10.20.0.1" netmask="255.255.252.0" />
</network>
)"},
      {isolated_network_xml("zandrel-boot"), R"(<network>
  <name>zandrel-boot</name>
  <domain name="zandrel-boot" />
</network>
)"},
  };
  // The document text is streamed after a schema failure, so a failing case shows which document
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(c.xml, c.expected);
    EXPECT_EQ(libvirt_schema_errors(c.xml, "network"), "") << c.xml;
  }
  // A network too small to hold the DHCP range is refused, not wrapped around.
  EXPECT_THROW(nat_network_xml("tiny", IPv4Network::parse("10.0.0.0/28"), true), ValueError);
}
