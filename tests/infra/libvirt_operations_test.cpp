/*
 * Tests the libvirt operations layer (domains, volumes, pools, networks, snapshots and backups)
 * against FakeLibvirt, which records each virsh command it receives as one line. Tests check the
 * exact order of those lines, the XML the fake stores, and real image files inspected with
 * qemu-img. The machine helper builds one CreateDomainArgs with two disks, two networks and one
 * port. Most tests call create_domain first and then go on through the listing, snapshot, backup
 * or destroy functions. Some tests set ZANDREL_NO_KVM (via NO_KVM_SETTING) in the process
 * environment and clear it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "utils/errors.hpp"
#include "utils/process.hpp"
#include "fake_libvirt.hpp"
#include "infra/libvirt/documents.hpp"
#include "infra/libvirt/virsh.hpp"

using namespace zandrel;
using namespace zandrel::libvirt;
using testing_support::FakeLibvirt;
using testing_support::run_program;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Volume names are derived from this UUID by stand::Disk::uuid, so the tests compute the expected
// names in the same way instead of writing them out.
const std::string UUID = "3f2a9c1b-0000-4000-8000-000000000001";

// A small real qcow2 image to build system disks from.
std::string make_image(const TempDir& dir) {
  // A 64 MiB empty qcow2 is made with qemu-img; tests later check that the system disk is grown
  // from this size to the disk's size.
  auto path = (dir / "image.qcow2").string();
  EXPECT_EQ(run_program({"qemu-img", "create", "-q", "-f", "qcow2", path, "64M"}).status, 0);
  return path;
}

// Reads the guest-visible size in bytes from qemu-img's JSON output, not the file's size on the
// host.
long long virtual_size(const std::string& path) {
  auto r = run_program({"qemu-img", "info", "--output=json", path});
  return nlohmann::json::parse(r.out)["virtual-size"].get<long long>();
}

// Exact match against a whole recorded command line; a prefix or a partial line does not count.
bool has_call(const FakeLibvirt& lv, const std::string& line) {
  auto c = lv.calls();
  return std::find(c.begin(), c.end(), line) != c.end();
}

// The first network is a managed libvirt network and the second a plain bridge, so the interface
// section covers both kinds. The single port supplies the MAC for the first network.
CreateDomainArgs machine(const std::optional<std::string>& image) {
  CreateDomainArgs a;
  a.uuid = UUID;
  a.name = "vm-3f2a9c1b-core";
  a.cores = 2;
  a.memory = 2048;
  a.networks = {stand::Network{"net-main", IPv4Network::parse("10.20.0.0/22"), true, true},
                stand::Network{"br-boot", IPv4Network::parse("10.30.0.0/24"), false, false}};
  // The port's second field is empty; the test below expects this MAC on the libvirt network
  // interface.
  a.ports = {stand::Port{"52:54:00:aa:bb:cc", std::nullopt}};
  a.image = image;
  a.disks = {stand::Disk{10, "root-volume"}, stand::Disk{20, "data"}};
  a.meta_tags = {format_tag("corvane:stand", {}, "dev")};
  return a;
}

}  // namespace

// Directory pool: volumes are qcow2 files named <disk uuid>.qcow2 in the pool directory, and the
// domain is defined, set to autostart and started, in that order.
TEST(LibvirtDomains, CreateOnDirectoryPool) {
  FakeLibvirt lv;
  auto images = lv.add_pool();
  TempDir tmp;
  auto image = make_image(tmp);
  auto args = machine(image);
  // The config drive is a plain file outside the pool; create_domain is expected to copy it under
  // the fake's config-drives directory.
  args.config_drive = (tmp / "config-drive.iso").string();
  testing_support::write_file(*args.config_drive, "iso");
  create_domain(args);

  auto sys = stand::Disk{10, "root-volume"}.uuid(UUID) + ".qcow2";
  auto data = stand::Disk{20, "data"}.uuid(UUID) + ".qcow2";
  auto calls = lv.calls();
  // A stale system volume of the same name is deleted before it is created again, and the image is
  // uploaded before the data volume exists. The upload comes between the system volume's creation
  // and the data volume's.
  std::vector<std::string> expected = {
      "pool-dumpxml default",
      "vol-delete --pool default " + sys,
      "vol-create-as default " + sys + " 10G --allocation 0 --format qcow2",
      "vol-upload --pool default " + sys + " " + image,
      "vol-create-as default " + data + " 20G --allocation 0 --format qcow2",
  };
  // At least three more calls follow the volume steps: at least one define step, then autostart,
  // then start as the last two.
  ASSERT_GE(calls.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
  EXPECT_EQ(calls.back(), "start vm-3f2a9c1b-core");
  EXPECT_EQ(calls[calls.size() - 2], "autostart vm-3f2a9c1b-core");

  // The system disk is the uploaded image grown to the disk size.
  EXPECT_EQ(virtual_size((images / sys).string()), 10LL << 30);
  EXPECT_EQ(virtual_size((images / data).string()), 20LL << 30);
  EXPECT_EQ(lv.domain_state("vm-3f2a9c1b-core"), "running");

  auto xml = lv.stored_domain_xml("vm-3f2a9c1b-core");
  // The stored XML uses single quotes and fixed indentation, so the source and target lines can be
  // searched as one text: the system disk is vda and the data disk is vdb.
  EXPECT_NE(xml.find("<source file='" + (images / sys).string() + "' />\n      <target dev='vda'"), std::string::npos);
  EXPECT_NE(xml.find("<source file='" + (images / data).string() + "' />\n      <target dev='vdb'"), std::string::npos);
  EXPECT_NE(xml.find("<memory>2097152</memory>"), std::string::npos);
  EXPECT_NE(xml.find("<currentMemory>2097152</currentMemory>"), std::string::npos);
  // The copy is named <domain name>-config-drive.iso regardless of the source file's name.
  auto copy = lv.dir() / "config-drives" / "vm-3f2a9c1b-core-config-drive.iso";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(xml.find("<source file='" + copy.string() + "' />\n      <target dev='sda' bus='sata' />\n      <readonly />"),
            std::string::npos);
  // Interfaces: the port's MAC on the libvirt network, a fresh guest MAC on the bridge.
  EXPECT_NE(xml.find("<interface type='network'>\n      <source network='net-main' />\n      <mac address='52:54:00:aa:bb:cc' />"),
            std::string::npos);
  // The bridge interface has no port, so its MAC is generated; only the 52:54:00: prefix is fixed,
  // and the rest is not checked.
  auto bridge = xml.find("<source bridge='br-boot' />\n      <mac address='52:54:00:");
  EXPECT_NE(bridge, std::string::npos);
  // Disks are listed in target order vda, vdb, sda; get_domain_disk returns only the first, the
  // system disk.
  EXPECT_EQ(get_domain_disks("vm-3f2a9c1b-core"),
            (std::vector<std::string>{(images / sys).string(), (images / data).string(), copy.string()}));
  EXPECT_EQ(get_domain_disk("vm-3f2a9c1b-core"), (images / sys).string());
}

// A zfs pool holds block volumes, so the format is raw with no .qcow2 suffix, and the path comes
// from vol-path instead of being built from the pool directory.
TEST(LibvirtDomains, CreateOnBlockPoolConvertsToRaw) {
  FakeLibvirt lv;
  auto images = lv.add_pool("tank", "zfs");
  TempDir tmp;
  auto image = make_image(tmp);
  auto args = machine(image);
  args.pool = "tank";
  args.start = false;
  create_domain(args);
  auto sys = stand::Disk{10, "root-volume"}.uuid(UUID);
  EXPECT_TRUE(has_call(lv, "vol-create-as tank " + sys + " 10G --allocation 0 --format raw"));
  EXPECT_TRUE(has_call(lv, "vol-path --pool tank " + sys));
  EXPECT_FALSE(has_call(lv, "start vm-3f2a9c1b-core"));
  // With start set to false neither start is called nor the domain run; it is defined and stays
  // shut off.
  EXPECT_EQ(lv.domain_state("vm-3f2a9c1b-core"), "shut off");
  auto r = run_program({"qemu-img", "info", "--output=json", (images / sys).string()});
  EXPECT_EQ(nlohmann::json::parse(r.out)["format"], "raw");
  auto xml = lv.stored_domain_xml("vm-3f2a9c1b-core");
  // A raw block disk gets discard='unmap' and a source dev attribute instead of source file.
  EXPECT_NE(xml.find("<driver name='qemu' type='raw' discard='unmap' />\n      <source dev='" + (images / sys).string() + "' />"),
            std::string::npos);
}

// Without an image no upload is made, yet the first disk is still created empty and attached as
// vda.
TEST(LibvirtDomains, WithoutImageAllDisksAreEmptyFromVda) {
  FakeLibvirt lv;
  auto images = lv.add_pool();
  auto args = machine(std::nullopt);
  args.boot_mode = "network";
  create_domain(args);
  auto xml = lv.stored_domain_xml("vm-3f2a9c1b-core");
  auto first = stand::Disk{10, "root-volume"}.uuid(UUID) + ".qcow2";
  EXPECT_NE(xml.find((images / first).string() + "' />\n      <target dev='vda'"), std::string::npos);
  // The network boot entry must come before hd for boot mode "network" to take effect.
  EXPECT_LT(xml.find("<boot dev='network' />"), xml.find("<boot dev='hd' />"));
  EXPECT_FALSE(has_call(lv, "vol-upload --pool default " + first + " "));
}

// Every name check and the disk count check run before any virsh call, so a bad request leaves no
// trace in libvirt.
TEST(LibvirtDomains, RefusedBeforeAnythingIsMade) {
  FakeLibvirt lv;
  lv.add_pool();
  // Names that would read as an option, climb out of a directory, contain a slash, or be empty are
  // each refused.
  for (std::string bad : {"-rf", "../etc", "a/b", ""}) {
    auto args = machine(std::nullopt);
    args.name = bad;
    EXPECT_THROW(create_domain(args), ValueError) << bad;
  }
  auto args = machine(std::nullopt);
  args.disks.clear();
  try {
    create_domain(args);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "At least one disk must be provided");
  }
  // No command is recorded across all five refusals, not even the pool lookup.
  EXPECT_TRUE(lv.calls().empty());
}

// Makes the define command fail: the error passes through as RunException after the new empty data
// volume is removed.
TEST(LibvirtDomains, FailedDefinitionRemovesEmptyVolumesAndIsReported) {
  FakeLibvirt lv;
  auto images = lv.add_pool();
  TempDir tmp;
  // Only the domain definition fails; the earlier pool and volume commands succeed.
  lv.fail("define");
  EXPECT_THROW(create_domain(machine(make_image(tmp))), RunException);
  auto sys = stand::Disk{10, "root-volume"}.uuid(UUID) + ".qcow2";
  auto data = stand::Disk{20, "data"}.uuid(UUID) + ".qcow2";
  // The data volume had just been created empty, so removing it loses nothing; the uploaded system
  // disk is left in place.
  EXPECT_FALSE(fs::exists(images / data));
  EXPECT_TRUE(fs::exists(images / sys));  // the system disk stays for the caller's clean-up
  EXPECT_FALSE(lv.has_domain_file("vm-3f2a9c1b-core"));
}

// Domains are listed as sorted names and can be filtered by a metadata tag or a state flag; state
// flags must start with "state-".
TEST(LibvirtDomains, ListingsAndActivity) {
  FakeLibvirt lv;
  // With no networks, the output is split into lines and yields one empty name, and has_net then
  // matches the empty string.
  EXPECT_EQ(list_nets(), std::vector<std::string>{""});
  EXPECT_TRUE(has_net(""));
  EXPECT_TRUE(list_domains().empty());
  EXPECT_TRUE(is_active_domain("nobody"));
  lv.add_domain("plain", "<domain type='kvm'>\n  <name>plain</name>\n</domain>\n");
  lv.add_domain("tagged", "<domain type='kvm'>\n  <name>tagged</name>\n  <metadata><corvane:stand  >x</corvane:stand></metadata>\n</domain>\n",
                "running");
  lv.add_domain("held", "<domain type='kvm'>\n  <name>held</name>\n</domain>\n", "paused");
  // The three domains are added in the order plain, tagged, held but come back in alphabetical
  // order.
  EXPECT_EQ(list_domains(), (std::vector<std::string>{"held", "plain", "tagged"}));
  EXPECT_EQ(list_domains(std::string("corvane:stand")), std::vector<std::string>{"tagged"});
  // The state flag is passed on for virsh to filter by paused state.
  EXPECT_EQ(list_domains(std::nullopt, "state-paused"), std::vector<std::string>{"held"});
  EXPECT_EQ(list_xml_domains(std::string("corvane:stand")).size(), 1u);
  EXPECT_FALSE(is_active_domain("plain"));
  EXPECT_TRUE(is_active_domain("tagged"));
  EXPECT_TRUE(has_domain("plain"));
  EXPECT_FALSE(has_domain("plai"));
  // A flag without the "state-" prefix is refused with ValueError.
  EXPECT_THROW(list_domains(std::nullopt, "running"), ValueError);
  EXPECT_TRUE(has_call(lv, "list --inactive --name"));
}

// Defining a NAT network writes the XML to a file and then runs net-define, net-start and
// net-autostart, in that order.
TEST(LibvirtNetworks, NatNetworkRoundTrip) {
  FakeLibvirt lv;
  create_nat_network("zandrel-main", IPv4Network::parse("10.20.0.0/22"), true);
  create_isolated_network("zandrel-boot");
  EXPECT_EQ(list_nets(), (std::vector<std::string>{"zandrel-boot", "zandrel-main"}));
  auto calls = lv.calls();
  // Seven calls in total across both network creations and the listing; the first three belong to
  // the NAT network.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_TRUE(calls[0].starts_with("net-define /") && calls[0].ends_with("/zandrel-main.xml"));
  EXPECT_EQ(calls[1], "net-start zandrel-main");
  EXPECT_EQ(calls[2], "net-autostart zandrel-main");
  EXPECT_NE(lv.network_xml("zandrel-main").find("<range start='10.20.0.10' end='10.20.0.100' />"), std::string::npos);
  // The definition file does not outlive the call.
  EXPECT_FALSE(fs::exists(calls[0].substr(std::string("net-define ").size())));

  // Destroying a network that no longer exists is not an error, so destroy_net can be repeated.
  destroy_net("zandrel-main");
  destroy_net("zandrel-main");  // already gone: ignored
  EXPECT_FALSE(has_net("zandrel-main"));
  // A name that looks like a virsh option is refused before any command is run.
  EXPECT_THROW(create_isolated_network("--help"), ValueError);
}

// The address comes from the DHCP leases of the libvirt network named in a domain's network
// interface, matched by that interface's MAC.
TEST(LibvirtDomains, AddressFromDhcpLeases) {
  FakeLibvirt lv;
  lv.add_domain("core", "<domain type='kvm'>\n  <name>core</name>\n  <devices>\n"
                        "    <interface type='network'>\n      <source network='main' />\n      <mac address='52:54:00:00:00:01' />\n    </interface>\n"
                        "    <interface type='bridge'>\n      <source bridge='br0' />\n      <mac address='52:54:00:00:00:02' />\n    </interface>\n"
                        "  </devices>\n</domain>\n");
  lv.add_domain("bridged", "<domain type='kvm'>\n  <name>bridged</name>\n  <devices>\n"
                           "    <interface type='bridge'>\n      <source bridge='br0' />\n      <mac address='52:54:00:00:00:03' />\n    </interface>\n"
                           "  </devices>\n</domain>\n");
  lv.add_domain("nothing", "<domain type='kvm'>\n  <name>nothing</name>\n</domain>\n");
  create_isolated_network("main");
  EXPECT_EQ(get_domain_ip("core"), std::nullopt);  // no lease yet
  // A lease for a MAC that belongs to no domain interface; it must not be taken for core.
  lv.add_lease("main", "52:54:00:00:00:09", "10.20.0.11/22");
  lv.add_lease("main", "52:54:00:00:00:01", "10.20.0.57/22", "core");
  EXPECT_EQ(get_domain_ip("core"), "10.20.0.57");
  // A domain with only bridge interfaces, or none at all, has no lease to look up and gets
  // nullopt.
  EXPECT_EQ(get_domain_ip("bridged"), std::nullopt);
  EXPECT_EQ(get_domain_ip("nothing"), std::nullopt);
}

// The disk list is taken before destroying, because after undefine the domain's XML can no longer
// be read.
TEST(LibvirtDomains, DestroyRemovesDomainAndEveryDiskFile) {
  FakeLibvirt lv;
  auto images = lv.add_pool();
  TempDir tmp;
  auto args = machine(make_image(tmp));
  args.config_drive = (tmp / "cd.iso").string();
  testing_support::write_file(*args.config_drive, "iso");
  create_domain(args);
  auto disks = get_domain_disks(args.name);
  ASSERT_EQ(disks.size(), 3u);
  destroy_domain(args.name);
  EXPECT_FALSE(lv.has_domain_file(args.name));
  for (const auto& d : disks) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_TRUE(has_call(lv, "destroy " + args.name));
  // Undefine removes the NVRAM and all storage, which includes the copied config drive as well as
  // the pool volumes.
  EXPECT_TRUE(has_call(lv, "undefine --nvram --remove-all-storage " + args.name));
}

// A disk-only snapshot moves each disk onto an overlay; blockcommit with --pivot merges each
// overlay back into its base, and the snapshot record is then deleted with --metadata only.
TEST(LibvirtDomains, SnapshotMergeAndBackupCopy) {
  FakeLibvirt lv;
  auto images = lv.add_pool();
  TempDir tmp;
  auto args = machine(make_image(tmp));
  create_domain(args);
  auto disks = get_domain_disks(args.name);
  create_snapshot(args.name, "backup_snap");
  auto overlays = get_domain_disks(args.name);
  ASSERT_EQ(overlays.size(), 2u);
  // The overlay is the base path with its extension replaced by the snapshot name, e.g.
  // "<volume>.qcow2" gives "<volume>.backup_snap".
  EXPECT_EQ(overlays[0], disks[0].substr(0, disks[0].rfind('.')) + ".backup_snap");
  // Each merge names the disk target and both paths; vda's overlay is committed into its own base,
  // and vdb's likewise.
  merge_disk_snapshot(args.name, "vda", disks[0], overlays[0]);
  merge_disk_snapshot(args.name, "vdb", disks[1], overlays[1]);
  delete_snapshot(args.name, "backup_snap");
  EXPECT_EQ(get_domain_disks(args.name), disks);
  EXPECT_TRUE(has_call(lv, "snapshot-create-as " + args.name + " backup_snap --disk-only --quiesce --atomic"));
  EXPECT_TRUE(has_call(lv, "blockcommit --domain " + args.name + " vda --top " + overlays[0] + " --base " + disks[0] +
                               " --wait --pivot"));
  // Deleting the same snapshot again fails, because its record is already gone.
  EXPECT_TRUE(has_call(lv, "snapshot-delete " + args.name + " backup_snap --metadata"));
  EXPECT_THROW(delete_snapshot(args.name, "backup_snap"), RunException);

  TempDir backup;
  // The backup writes domain.xml and one copy of each disk under its own file name.
  backup_domain(args.name, backup.path());
  EXPECT_TRUE(fs::exists(backup / "domain.xml"));
  for (const auto& d : disks) EXPECT_TRUE(fs::exists(backup.path() / fs::path(d).filename()));
  EXPECT_TRUE(has_call(lv, "suspend " + args.name));
  // The domain is suspended for the copy and is running again afterwards.
  EXPECT_EQ(lv.domain_state(args.name), "running");
}

// Without a guest agent, a quiesced snapshot fails; it is retried once without --quiesce, and the
// result records that it is crash-consistent.
TEST(LibvirtDomains, SnapshotWithoutGuestAgentIsRetakenUnquiescedOtherFailuresPassOn) {
  FakeLibvirt lv;
  lv.add_pool();
  TempDir tmp;
  auto args = machine(make_image(tmp));
  create_domain(args);
  // From here on the fake refuses --quiesce with the agent-not-connected error, which
  // is_guest_agent_unavailable recognises.
  lv.without_guest_agent();
  lv.clear_calls();
  // The second try succeeds, so the disks are on overlays and agent_error holds the reason
  // quiescing was dropped.
  auto taken = create_snapshot(args.name, "backup_snap");
  EXPECT_FALSE(taken.quiesced);
  EXPECT_EQ(taken.agent_error, "Guest agent is not responding: QEMU guest agent is not connected");
  EXPECT_EQ(lv.calls(), (std::vector<std::string>{"snapshot-create-as " + args.name + " backup_snap --disk-only --quiesce --atomic",
                                                  "snapshot-create-as " + args.name + " backup_snap --disk-only --atomic"}));
  EXPECT_TRUE(get_domain_disks(args.name).at(0).ends_with(".backup_snap"));

  // Any other refusal is the caller's to handle: no second try.
  lv.clear_calls();
  // A failure that is not about the agent is not retried: one call is recorded and the exception
  // reaches the caller.
  lv.fail("snapshot-create-as");
  EXPECT_THROW(create_snapshot(args.name, "other"), RunException);
  EXPECT_EQ(lv.calls().size(), 1u);
}

// Only messages about the QEMU guest agent being absent, not configured or unavailable count; a
// stopped domain, a failed transaction or an active block job are ordinary failures.
TEST(LibvirtDomains, GuestAgentAnswersAreToldFromOtherFailures) {
  struct Case {
    const char* text;
    bool agent;
  };
  for (const auto& c : std::vector<Case>{
           {"error: Guest agent is not responding: QEMU guest agent is not connected", true},
           {"error: argument unsupported: QEMU guest agent is not configured", true},
           {"error: Guest agent is not responding: Guest agent not available for now", true},
           {"error: operation failed: domain is not running", false},
           {"error: internal error: unable to execute QEMU command 'transaction': Could not create file", false},
           {"error: Requested operation is not valid: domain has active block job", false}})
    EXPECT_EQ(is_guest_agent_unavailable(c.text), c.agent) << c.text;
}

// Unset, empty or "0" keep KVM with host CPU passthrough; "1" or "Yes" switch to the qemu (TCG)
// domain type with the maximum CPU model.
TEST(LibvirtDomains, NoKvmSettingChoosesTcgAndRefusesUnknownValues) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* virt_type;
    const char* cpu_mode;
  };
  for (const auto& c : std::vector<Case>{{nullptr, "kvm", "host-passthrough"},
                                         {"", "kvm", "host-passthrough"},
                                         {"0", "kvm", "host-passthrough"},
                                         {"1", "qemu", "maximum"},
                                         {"Yes", "qemu", "maximum"}}) {
    // setenv with overwrite 1 replaces any value left over from the previous case.
    if (c.value) setenv(NO_KVM_SETTING, c.value, 1);
    else unsetenv(NO_KVM_SETTING);
    auto mode = virt_mode();
    EXPECT_EQ(mode.virt_type, c.virt_type) << (c.value ? c.value : "unset");
    EXPECT_EQ(mode.cpu_mode, c.cpu_mode) << (c.value ? c.value : "unset");
  }
  // "on" is not in the accepted set, and the error quotes the rejected value.
  setenv(NO_KVM_SETTING, "on", 1);
  EXPECT_EQ(testing_support::error_of([] { virt_mode(); }), "ZANDREL_NO_KVM must be 1 or 0, not 'on'");

  // The machine's document says so, and libvirt's schema takes it.
  FakeLibvirt lv;
  lv.add_pool();
  // The setting is read while create_domain runs, so it is unset right after to keep it out of
  // later tests.
  setenv(NO_KVM_SETTING, "1", 1);
  auto args = machine(std::nullopt);
  create_domain(args);
  unsetenv(NO_KVM_SETTING);
  auto xml = lv.stored_domain_xml(args.name);
  EXPECT_NE(xml.find("<domain type='qemu'>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<cpu mode='maximum'"), std::string::npos) << xml;
}

// The disk source does not exist, so the copy fails after suspend. The domain must still be
// resumed, and the error must still reach the caller.
TEST(LibvirtDomains, BackupOfRunningDomainResumesAfterFailedCopy) {
  FakeLibvirt lv;
  lv.add_domain("web", "<domain type='kvm'>\n  <name>web</name>\n  <devices>\n    <disk type='file' device='disk'>\n"
                       "      <source file='/nonexistent/web.qcow2' />\n    </disk>\n  </devices>\n</domain>\n",
                "running");
  TempDir backup;
  EXPECT_THROW(backup_domain("web", backup.path()), RunException);
  EXPECT_EQ(lv.domain_state("web"), "running");
  // Resume is the last call recorded, so it comes after the failed copy.
  EXPECT_EQ(lv.calls().back(), "resume web");
}

// The pool is made with capacity 1000 and 400 available, and the allocation is reported as 1000 -
// 400 = 600. Missing capacity, available or target path are each refused with a message naming the
// element.
TEST(LibvirtPools, PoolDocument) {
  FakeLibvirt lv;
  auto images = lv.add_pool("default", "dir", 1000, 400);
  auto info = get_pool_info("default");
  EXPECT_EQ(info.capacity, 1000);
  EXPECT_EQ(info.allocation, 600);
  EXPECT_EQ(info.available, 400);
  EXPECT_EQ(info.path, images.string());
  EXPECT_EQ(info.type, "dir");
  EXPECT_EQ(list_pool(), std::vector<std::string>{"default"});

  // Each case leaves out exactly one required element; the first missing one in check order is the
  // one named.
  struct Case {
    std::string xml, message;
  } cases[] = {
      {"<pool type='dir'><allocation>1</allocation><available>1</available><target><path>/p</path></target></pool>",
       "Unable to find 'capacity' in pool xml"},
      {"<pool type='dir'><capacity>1</capacity><allocation>1</allocation><target><path>/p</path></target></pool>",
       "Unable to find 'available' in pool xml"},
      {"<pool type='dir'><capacity>1</capacity><allocation>1</allocation><available>1</available><target/></pool>",
       "Unable to find 'target/path' in pool xml"},
  };
  for (const auto& c : cases) {
    try {
      parse_pool_xml(c.xml);
      ADD_FAILURE() << c.xml;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Volume creation, resizing, refilling from an image, path lookup and deletion, plus the exact
// text of a failed virsh call.
TEST(LibvirtVolumes, CreateUpdateDeleteAndFailures) {
  FakeLibvirt lv;
  auto images = lv.add_pool();
  TempDir tmp;
  auto image = make_image(tmp);
  // Giving an image without a target image path is refused with a ValueError whose text is
  // compared exactly.
  try {
    create_volume("default", "sys.qcow2", 5, "qcow2", image);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Need to specify `target_image_path`!");
  }
  update_volume("default", "sys.qcow2", 8);
  EXPECT_EQ(virtual_size((images / "sys.qcow2").string()), 8LL << 30);
  // Given an image and no size, the volume takes the image's content, so its virtual size drops
  // from 8 GiB to the image's 64 MiB.
  update_volume("default", "sys.qcow2", std::nullopt, image);
  EXPECT_EQ(virtual_size((images / "sys.qcow2").string()), 64LL << 20);
  EXPECT_EQ(get_vol_path("default", "sys.qcow2"), (images / "sys.qcow2").string());
  EXPECT_EQ(get_image_format(image), "qcow2");
  delete_volume("default", "sys.qcow2");
  delete_volume("default", "sys.qcow2");  // ignored
  EXPECT_FALSE(fs::exists(images / "sys.qcow2"));
  // A failed virsh call raises RunException; its text lists the full command, starting with sudo,
  // and then virsh's own error output.
  try {
    get_vol_path("default", "gone");
    FAIL();
  } catch (const RunException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Command failed: ['sudo', 'virsh', 'vol-path', '--pool', 'default', 'gone']\nError: error: failed to get vol 'gone'\n");
  }
}
