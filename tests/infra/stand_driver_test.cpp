/*
 * Tests for LibvirtInfraDriver and make_iso run against FakeLibvirt and a temporary folder instead
 * of a host's libvirt. Fixture prepares a storage pool, two manifest files, a real qcow2 image and
 * the stand parsed from STAND_YAML. Each driver test then calls create_stand, list_stands or
 * delete_stand and inspects what the fake recorded: stored domain and network XML, the calls made
 * and the files left in the pool. The config drive is read with isoinfo, and error_of turns thrown
 * exceptions into strings so that refusals are compared by their exact message.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "utils/errors.hpp"
#include "fake_libvirt.hpp"
#include "infra/driver/libvirt_driver.hpp"
#include "infra/libvirt/documents.hpp"
#include "infra/libvirt/virsh.hpp"
#include "infra/driver/iso.hpp"
#include "utils/yaml.hpp"

using namespace zandrel;
using namespace zandrel::infra;
using testing_support::FakeLibvirt;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// Domain names come from the first 8 characters of each uuid plus the machine's name, giving
// "vm-3f2a9c1b-core" and "vm-7c000000-worker" below. The worker gives no cores or memory, so
// whatever list_stands reports for it comes from values not set here.
const char* STAND_YAML = R"(
name: dev
network: {name: zandrel-main, cidr: 10.20.0.0/22, dhcp: true}
boot_network: {name: zandrel-boot, cidr: 10.30.0.0/24}
bootstraps:
  - uuid: 3f2a9c1b-0000-4000-8000-000000000001
    name: core
    cores: 4
    memory: 4096
    disks: [{size: 10, label: root-volume}, {size: 20, label: data}]
    image_uri: http://repo/core.qcow2
    ports: [{mac: "52:54:00:00:00:01", ip: 10.20.0.5}, {mac: "52:54:00:00:00:02", ip: null}]
baremetals:
  - uuid: 7c000000-0000-4000-8000-000000000002
    name: worker
    disks: [{size: 30, label: root-volume}]
hypervisors:
  - {network_type: network, network: default, connection_uri: "qemu:///system"}
)";

// lv is declared first, so it is constructed before the pool, files and image are made, and
// destroyed after them.
struct Fixture {
  FakeLibvirt lv;
  TempDir tmp;
  fs::path manifest, eco_manifest;
  stand::Stand stand;
  fs::path images;

  // images is the pool's folder; the tests check it is empty again after delete_stand.
  Fixture() {
    images = lv.add_pool();
    manifest = tmp / "core.yaml";
    eco_manifest = tmp / "realm.yaml";
    write_file(manifest, "name: core\n");
    write_file(eco_manifest, "name: realm\n");
    auto image = (tmp / "core.qcow2").string();
    // A real 16M qcow2 file becomes the bootstrap image, while the stored metadata still records
    // the spec's image_uri, as the check on the core XML shows.
    EXPECT_EQ(run_program({"qemu-img", "create", "-q", "-f", "qcow2", image, "16M"}).status, 0);
    stand = stand::Stand::from_spec(yaml_load(STAND_YAML));
    stand.set_bootstrap_image(image);
  }
  // True if any call recorded by the fake begins with prefix: "define" matches a "define ..." line
  // but not "net-define ...".
  bool called(const std::string& prefix) const {
    auto c = lv.calls();
    return std::any_of(c.begin(), c.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

// Any std::exception gives its what() text; a normal return gives "(no error)", so an equality
// check that expected a refusal fails with a readable value. Other exception types are not caught.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Extracts one file from the image's Joliet tree; a failing isoinfo is reported by the EXPECT, and
// its output is returned anyway.
std::string iso_file(const fs::path& iso, const std::string& name) {
  auto r = run_program({"isoinfo", "-i", iso.string(), "-J", "-x", "/" + name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// libvirt's schema wants the platform's own XML as printed back by virsh.
std::string schema_errors(const std::string& xml) { return testing_support::libvirt_schema_errors(xml, "domain"); }

}  // namespace

TEST(StandDriver, CreateListDeleteRoundTrip) {
  Fixture f;
  LibvirtInfraDriver driver;
  driver.create_stand(f.stand, f.manifest, f.eco_manifest, false, Json{{"realm_uuid", "r-1"}, {"admin", "admin"}});

  // The order of this vector is the order list_domains must return.
  const std::string core = "vm-3f2a9c1b-core", worker = "vm-7c000000-worker";
  EXPECT_EQ(libvirt::list_domains(), (std::vector<std::string>{core, worker}));
  EXPECT_EQ(libvirt::list_nets(), (std::vector<std::string>{"zandrel-boot", "zandrel-main"}));
  // The main network forwards with NAT, while the boot network has no forward element at all, so
  // nothing leaves it.
  EXPECT_NE(f.lv.network_xml("zandrel-main").find("<forward mode='nat' />"), std::string::npos);
  EXPECT_EQ(f.lv.network_xml("zandrel-boot").find("<forward"), std::string::npos);

  auto core_xml = f.lv.stored_domain_xml(core);
  auto worker_xml = f.lv.stored_domain_xml(worker);
  EXPECT_EQ(schema_errors(core_xml), "");
  EXPECT_EQ(schema_errors(worker_xml), "");
  // The metadata block must appear exactly as written, tabs and double spaces included. dhcp='1'
  // comes from the spec's dhcp: true, and the boot network, which gives no dhcp, gets dhcp='0'.
  EXPECT_NE(core_xml.find("<corvane:stand  >dev</corvane:stand>\n\t\t<corvane:vcpu  >4</corvane:vcpu>\n\t\t"
                          "<corvane:mem  >4096</corvane:mem>\n\t\t<corvane:image uri='http://repo/core.qcow2' />\n\t\t"
                          "<corvane:node_type  >bootstrap</corvane:node_type>\n\t\t"
                          "<corvane:network cidr='10.20.0.0/22' managed_network='1' dhcp='1' >zandrel-main</corvane:network>\n\t\t"
                          "<corvane:boot_network cidr='10.30.0.0/24' managed_network='1' dhcp='0' >zandrel-boot</corvane:boot_network>"
                          "</corvane:corvane>"),
            std::string::npos)
      << core_xml;
  // Bare-metal machines: network boot first, one interface on the boot network, no config drive.
  EXPECT_LT(worker_xml.find("<boot dev='network' />"), worker_xml.find("<boot dev='hd' />"));
  // The worker is attached to the boot network only.
  EXPECT_EQ(worker_xml.find("source network='zandrel-main'"), std::string::npos);
  EXPECT_NE(worker_xml.find("source network='zandrel-boot'"), std::string::npos);
  EXPECT_EQ(worker_xml.find("cdrom"), std::string::npos);
  EXPECT_NE(worker_xml.find("<corvane:node_type  >baremetal</corvane:node_type></corvane:corvane>"), std::string::npos);

  // The config drive: both manifests and the stand, keys sorted.
  auto iso = f.lv.dir() / "config-drives" / (core + "-config-drive.iso");
  // The drive is named after the bootstrap domain and kept in the fake's config-drives folder.
  ASSERT_TRUE(fs::exists(iso));
  // It holds the realm's secrets: owner only.
  EXPECT_EQ(fs::status(iso).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(iso_file(iso, "core.yaml"), "name: core\n");
  EXPECT_EQ(iso_file(iso, "realm.yaml"), "name: realm\n");
  auto spec_text = iso_file(iso, "spec.json");
  // The drive's spec.json must match spec_json byte for byte for the same stand and realm fields.
  EXPECT_EQ(spec_text, LibvirtInfraDriver::spec_json(f.stand, Json{{"realm_uuid", "r-1"}, {"admin", "admin"}}));
  auto spec = nlohmann::ordered_json::parse(spec_text);
  std::vector<std::string> keys;
  for (auto& [k, v] : spec.items()) keys.push_back(k);
  // ordered_json keeps keys in file order, so this list proves the written keys are sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"admin", "realm_uuid", "schema_version", "stand"}));
  EXPECT_EQ(spec["schema_version"], 2);
  EXPECT_EQ(stand::Stand::from_spec(spec["stand"]), f.stand);
  // Two-space indentation, with "baremetals" first inside "stand" because nested keys are sorted
  // too.
  EXPECT_NE(spec_text.find("\n  \"stand\": {\n    \"baremetals\": ["), std::string::npos);
  EXPECT_EQ(run_program({"isoinfo", "-d", "-i", iso.string()}).out.find("Volume id: config-drive") != std::string::npos, true);

  auto listed = driver.list_stands();
  ASSERT_EQ(listed.size(), 1u);
  const auto& s = listed[0];
  EXPECT_EQ(s.name, "dev");
  EXPECT_EQ(s.network, f.stand.network);
  EXPECT_EQ(s.boot_network, f.stand.boot_network);
  ASSERT_EQ(s.bootstraps.size(), 1u);
  EXPECT_EQ(s.bootstraps[0].name, core);
  EXPECT_EQ(s.bootstraps[0].cores, 4);
  EXPECT_EQ(s.bootstraps[0].memory, 4096);
  // Disks are not read back from libvirt, so listed machines come with none.
  EXPECT_TRUE(s.bootstraps[0].disks.empty());
  ASSERT_EQ(s.baremetals.size(), 1u);
  EXPECT_EQ(s.baremetals[0].name, worker);
  // The worker's spec gave no memory; 1024 is what the listing reports.
  EXPECT_EQ(s.baremetals[0].memory, 1024);

  // Deletion starts from the listed stand, whose machine names are the full domain names.
  driver.delete_stand(s);
  EXPECT_TRUE(libvirt::list_domains().empty());
  EXPECT_EQ(libvirt::list_nets(), std::vector<std::string>{""});
  // The drive, every volume in the pool and the listing entry must all be gone.
  EXPECT_FALSE(fs::exists(iso));
  EXPECT_TRUE(fs::is_empty(f.images));
  EXPECT_TRUE(driver.list_stands().empty());
}

// The stand from the spec, not from the listing, still finds its domains by uuid. With the fourth
// argument true the core domain is defined but left shut off.
TEST(StandDriver, DeletingTheStandAsSpecifiedFindsItsDomains) {
  Fixture f;
  LibvirtInfraDriver driver;
  driver.create_stand(f.stand, f.manifest, f.eco_manifest, true);
  EXPECT_EQ(f.lv.domain_state("vm-3f2a9c1b-core"), "shut off");
  driver.delete_stand(f.stand);
  EXPECT_TRUE(libvirt::list_domains().empty());
  EXPECT_TRUE(fs::is_empty(f.images));
}

// Every refusal must come before any volume, domain or network is made. Calls are cleared after
// the network setup, so the checks at the end see only the refused attempts.
TEST(StandDriver, RefusalsComeBeforeAnythingIsMade) {
  Fixture f;
  LibvirtInfraDriver driver;
  auto create = [&](const stand::Stand& s) { driver.create_stand(s, f.manifest, f.eco_manifest); };

  libvirt::create_isolated_network("zandrel-main");
  EXPECT_EQ(error_of([&] { create(f.stand); }), "Network zandrel-main already exists");
  libvirt::destroy_net("zandrel-main");
  f.lv.clear_calls();

  auto two = f.stand;
  // Each case below changes one field of a copy of f.stand, so every message belongs to exactly
  // one refusal.
  two.bootstraps.push_back(two.bootstraps[0]);
  EXPECT_EQ(error_of([&] { create(two); }), "Multiple bootstraps are not supported yet");

  auto invalid = f.stand;
  invalid.network = stand::Network::dummy();
  EXPECT_EQ(error_of([&] { create(invalid); }), "Stand " + invalid.str() + " is invalid!");

  auto bare = f.stand;
  bare.hypervisors.clear();
  EXPECT_EQ(error_of([&] { create(bare); }), "Stand dev has no hypervisor to take the machine prefix and storage pool from");

  auto unsafe = f.stand;
  unsafe.hypervisors[0].machine_prefix = "-";
  // The prefix "-" gives the name "-3f2a9c1b-core", which must be refused as a machine name.
  EXPECT_NE(error_of([&] { create(unsafe); }).find("Invalid machine name '-3f2a9c1b-core'"), std::string::npos);

  // An existing domain with the core's name is enough to refuse the whole stand.
  f.lv.add_domain("vm-3f2a9c1b-core", "<domain type='kvm'>\n  <name>vm-3f2a9c1b-core</name>\n</domain>\n");
  EXPECT_EQ(error_of([&] { create(f.stand); }), "Some domain in stand " + f.stand.str() + " already exists");

  // "define" here matches only domain definition, not "net-define", because called() compares
  // prefixes.
  EXPECT_FALSE(f.called("vol-create-as"));
  EXPECT_FALSE(f.called("define"));
  EXPECT_FALSE(f.called("net-define"));
}

// An unmanaged main network named "br0" is used as the bridge it names: only the boot network is
// created, and the core gets a bridge interface.
TEST(StandDriver, BridgeMainNetworkIsUsedAsItIs) {
  Fixture f;
  f.stand.network.managed_network = false;
  f.stand.network.name = "br0";
  f.stand.baremetals.clear();
  LibvirtInfraDriver().create_stand(f.stand, f.manifest, f.eco_manifest);
  EXPECT_EQ(libvirt::list_nets(), std::vector<std::string>{"zandrel-boot"});
  auto xml = f.lv.stored_domain_xml("vm-3f2a9c1b-core");
  EXPECT_NE(xml.find("<interface type='bridge'>\n      <source bridge='br0' />\n      <mac address='52:54:00:00:00:01' />"),
            std::string::npos);
  EXPECT_NE(xml.find("managed_network='0' dhcp='1' >br0</corvane:network>"), std::string::npos);
}

// A domain without corvane metadata, or with an empty stand tag, is left out of the listing. A
// stand without a boot_network tag comes back with a dummy boot network.
TEST(StandDriver, ListingReadsTagsAndSkipsForeignDomains) {
  FakeLibvirt lv;
  auto tagged = [](const std::string& name, const std::string& tags) {
    return "<domain type='kvm'>\n  <name>" + name + "</name>\n  <metadata>\n    <corvane:corvane xmlns:corvane='" +
           std::string(libvirt::CORVANE_NAMESPACE) + "'>" + tags + "</corvane:corvane>\n  </metadata>\n</domain>\n";
  };
  lv.add_domain("other", "<domain type='kvm'>\n  <name>other</name>\n</domain>\n");
  lv.add_domain("a-core", tagged("a-core", "<corvane:stand  >a</corvane:stand><corvane:vcpu  >2</corvane:vcpu>"
                                           "<corvane:mem  >2048</corvane:mem><corvane:node_type  >bootstrap</corvane:node_type>"
                                           "<corvane:network cidr='10.1.0.0/16' managed_network='0' dhcp='1' >br1</corvane:network>"));
  lv.add_domain("b-node", tagged("b-node", "<corvane:stand  ></corvane:stand><corvane:vcpu  >1</corvane:vcpu>"));
  LibvirtInfraDriver driver;
  auto stands = driver.list_stands();
  ASSERT_EQ(stands.size(), 1u);
  EXPECT_EQ(stands[0].network.name, "br1");
  EXPECT_FALSE(stands[0].network.managed_network);
  EXPECT_TRUE(stands[0].network.dhcp);
  EXPECT_TRUE(stands[0].boot_network.is_dummy());

  // One domain with an unknown node type makes the whole listing fail, not just skip that domain.
  lv.add_domain("c-odd", tagged("c-odd", "<corvane:stand  >c</corvane:stand><corvane:vcpu  >1</corvane:vcpu>"
                                         "<corvane:mem  >1</corvane:mem><corvane:node_type  >router</corvane:node_type>"));
  EXPECT_EQ(error_of([&] { driver.list_stands(); }), "Unknown node type: router");
  // c-odd is given again with a node type but no vcpu tag, and the listing names the missing tag.
  lv.add_domain("c-odd", tagged("c-odd", "<corvane:stand  >c</corvane:stand><corvane:node_type  >baremetal</corvane:node_type>"));
  EXPECT_EQ(error_of([&] { driver.list_stands(); }), "Domain c-odd of a stand has no corvane:vcpu tag");
}

// An injected failure of net-define surfaces as a message quoting the argv in list form, with the
// command's stderr after "\nError: ".
TEST(StandDriver, FailingCommandsNameThemselves) {
  Fixture f;
  f.lv.fail("net-define");
  auto e = error_of([&] { LibvirtInfraDriver().create_stand(f.stand, f.manifest, f.eco_manifest); });
  EXPECT_TRUE(e.starts_with("Command failed: ['sudo', 'virsh', 'net-define', '")) << e;
  EXPECT_NE(e.find("\nError: error: injected failure of net-define"), std::string::npos);
}

// make_iso refuses a missing source folder by path. When the output path is a folder, the tool's
// failure is reported with its exit code and some further text.
TEST(MakeIso, ErrorsNameTheirCause) {
  TempDir tmp;
  EXPECT_EQ(error_of([&] { make_iso(tmp / "missing", tmp / "a.iso"); }), "src_dir is not a directory: " + (tmp / "missing").string());
  fs::create_directories(tmp / "src");
  fs::create_directories(tmp / "out.iso");  // a directory where the image should go
  auto e = error_of([&] { make_iso(tmp / "src", tmp / "out.iso"); });
  EXPECT_TRUE(e.starts_with("ISO build failed (rc=")) << e;
  EXPECT_GT(e.size(), std::string("ISO build failed (rc=1): ").size());

  const char* path = std::getenv("PATH");
  std::string old = path ? path : "";
  // With PATH holding only the source folder, genisoimage cannot be found. PATH is restored before
  // the assertion, so a failing check does not leave the process with the narrowed PATH.
  setenv("PATH", (tmp / "src").c_str(), 1);
  e = error_of([&] { make_iso(tmp / "src", tmp / "b.iso"); });
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(e, "The program 'genisoimage' is not installed: install the Debian package genisoimage.");

  write_file(tmp / "src" / "spec.json", "{}");
  // Missing parent folders of the output ("deep") are created, and the given label becomes the
  // volume id.
  make_iso(tmp / "src", tmp / "deep" / "c.iso", "LABEL");
  EXPECT_NE(run_program({"isoinfo", "-d", "-i", (tmp / "deep" / "c.iso").string()}).out.find("Volume id: LABEL"), std::string::npos);
}
