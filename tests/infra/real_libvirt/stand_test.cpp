// Stands through the binary against the host's libvirt: made by
// `bootstrap` from a stand spec, read back, listed and deleted by `realms`.
#include <algorithm>
#include <map>

#include "infra/driver/libvirt_driver.hpp"
#include "tier.hpp"
#include "utils/yaml.hpp"

using namespace tier;
using testing_support::read_file;
using testing_support::run_program;

namespace {

// `net-info` as a map of its "Key: value" lines.
std::map<std::string, std::string> net_info(const std::string& net) {
  // Each line is split at its first colon: the part before is the key as it stands, and the part
  // after loses its leading spaces, so "Bridge:         virbr5" gives {"Bridge", "virbr5"}. A
  // value of nothing but spaces becomes "", and a line without a colon is skipped.
  std::map<std::string, std::string> info;
  for (const auto& line : RealLibvirt::lines(RealLibvirt::virsh({"net-info", net}).out)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    info[line.substr(0, colon)] = value.substr(value.find_first_not_of(' ') == std::string::npos ? value.size()
                                                                                                   : value.find_first_not_of(' '));
  }
  return info;
}

// The virtual size in bytes, read from qemu-img's JSON report; -U lets it read an image another
// process holds open. Empty output parses as "{}", so a failed call gives 0 and fails the
// comparison instead of throwing from the parser.
uint64_t capacity(const fs::path& volume) {
  auto r = run_program({"qemu-img", "info", "-U", "--output=json", volume.string()});
  auto info = nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
  return info.value("virtual-size", uint64_t{0});
}

// The same path the TierStand destructor removes, so a test and its cleanup agree on where the
// drive copy lives.
fs::path config_drive(const std::string& domain) {
  return fs::path(RealLibvirt::CONFIG_DRIVES) / (domain + "-config-drive.iso");
}

}  // namespace

// Runs only where /dev/kvm is missing. The empty ZANDREL_NO_KVM set here survives Home::run, whose
// emplace does not replace a key that is already there, so the binary sees the variable set but
// not "1" and must refuse.
TEST(RealStand, WithoutKvmTheErrorNamesTheSetting) {
  if (fs::exists("/dev/kvm")) GTEST_SKIP() << "this host has KVM";
  Home home;
  TierStand stand("nokvm", /*with_baremetal=*/false);
  RunOptions opts;
  opts.env["ZANDREL_NO_KVM"] = "";
  auto r = stand.bootstrap(home, repository(), {}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "This host has no KVM")) << r.out;
  EXPECT_TRUE(has(r.out, "Set ZANDREL_NO_KVM=1")) << r.out;
  // The refusal has to come from the binary's own check before libvirt is asked, not from
  // libvirt's complaint about the virt type.
  EXPECT_FALSE(has(r.out + r.err, "does not support virt type")) << r.out << r.err;
  // The failed launch takes its networks down again; no machine was made.
  EXPECT_EQ(domstate(stand.core_domain()), "");
  // No networks may be left behind by the failed launch.
  EXPECT_TRUE(host().networks().empty());
}

// First made with --no-start, so both machines must exist but stay shut off.
TEST(RealStand, BootstrapRunsTheStandAsSpecifiedAndRealmsListAndDeleteIt) {
  Home home;
  TierStand stand("stand");
  auto r = stand.bootstrap(home, repository(), {"--no-start"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Sorted on both sides, so the order in which libvirt lists domains does not matter.
  ASSERT_EQ(sorted(host().domains()), sorted({stand.core_domain(), stand.node_domain()}));
  EXPECT_EQ(domstate(stand.core_domain()), "shut off");
  EXPECT_EQ(domstate(stand.node_domain()), "shut off");

  // Both networks run on a bridge of their own.
  for (const auto& net : {stand.net(), stand.boot_net()}) {
    auto info = net_info(net);
    EXPECT_EQ(info["Active"], "yes") << net;
    // The bridge must name a real interface on the host, checked through sysfs.
    EXPECT_TRUE(!info["Bridge"].empty() && fs::exists("/sys/class/net/" + info["Bridge"])) << net;
  }

  // One volume per disk, named after the disk's UUID, of the disk's size,
  // in device order; the config drive copy on the bootstrap machine only.
  std::vector<std::string> volumes, core_blocks, node_blocks;
  // Target names follow device order: i = 0 gives "vda", i = 1 gives "vdb". Each disk is size 1,
  // so its volume must be 1 << 30 = 1073741824 bytes.
  for (size_t i = 0; i < stand.core_disks().size(); ++i) {
    auto vol = stand.volume(stand.core_uuid, stand.core_disks()[i]);
    volumes.push_back(vol.filename().string());
    core_blocks.push_back(std::string("vd") + char('a' + i) + " " + vol.string());
    EXPECT_EQ(capacity(vol), uint64_t{1} << 30) << vol;
  }
  // The config drive follows the virtio disks as "sda"; block_list keeps domblklist's order, so
  // the whole vector is compared in order.
  core_blocks.push_back("sda " + config_drive(stand.core_domain()).string());
  // The bare-metal machine has one disk and no config drive.
  auto node_vol = stand.volume(stand.node_uuid, stand.node_disks()[0]);
  volumes.push_back(node_vol.filename().string());
  node_blocks.push_back("vda " + node_vol.string());
  EXPECT_EQ(sorted(host().volumes()), sorted(volumes));
  EXPECT_EQ(block_list(stand.core_domain()), core_blocks);
  EXPECT_EQ(block_list(stand.node_domain()), node_blocks);
  // The copy holds the realm's secrets: nobody but its owner reads it.
  EXPECT_EQ(fs::status(config_drive(stand.core_domain())).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  // Pulls /spec.json out of the image's Joliet tree and checks that it names this stand.
  auto spec = run_program({"isoinfo", "-i", config_drive(stand.core_domain()).string(), "-J", "-x", "/spec.json"});
  ASSERT_EQ(spec.status, 0) << spec.err;
  EXPECT_EQ(nlohmann::json::parse(spec.out)["stand"]["name"], stand.name);

  // Read back from libvirt, the stand is the one it was made from.
  auto expected = zandrel::stand::Stand::from_spec(zandrel::yaml_load(stand.yaml()));
  // Stays default-constructed if no listed stand matches, so the name assertion below stops the
  // test before any field is read.
  zandrel::stand::Stand found;
  for (auto& s : zandrel::infra::LibvirtInfraDriver().list_stands())
    if (s.name == stand.name) found = s;
  ASSERT_EQ(found.name, stand.name);
  EXPECT_EQ(found.network, expected.network);
  EXPECT_EQ(found.boot_network, expected.boot_network);
  ASSERT_EQ(found.bootstraps.size(), 1u);
  ASSERT_EQ(found.baremetals.size(), 1u);
  EXPECT_EQ(found.bootstraps[0].name, stand.core_domain());
  EXPECT_EQ(found.bootstraps[0].cores, expected.bootstraps[0].cores);
  EXPECT_EQ(found.bootstraps[0].memory, expected.bootstraps[0].memory);
  EXPECT_EQ(found.baremetals[0].name, stand.node_domain());
  EXPECT_EQ(found.baremetals[0].memory, expected.baremetals[0].memory);
  auto xml = RealLibvirt::virsh({"dumpxml", stand.core_domain()}).out;
  // Either quote style is accepted, since the XML printed back may use single or double quotes.
  EXPECT_TRUE(has(xml, "uri=\"http://repo.example/core.qcow2\"") || has(xml, "uri='http://repo.example/core.qcow2'")) << xml;
  EXPECT_TRUE(has(xml, ">bootstrap</corvane:node_type>")) << xml;
  EXPECT_TRUE(has(RealLibvirt::virsh({"dumpxml", stand.node_domain()}).out, ">baremetal</corvane:node_type>"));

  // Started this time: --force replaces the stand and both machines run.
  r = stand.bootstrap(home, repository(), {"--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(domstate(stand.core_domain()), "running");
  EXPECT_EQ(domstate(stand.node_domain()), "running");

  r = home.run({"realms", "list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  bool listed = false;
  for (const auto& line : RealLibvirt::lines(r.out))
    listed |= has(line, stand.name) && has(line, stand.core_ip() + " ") && has(line, "local") && has(line, "ACTIVE");
  EXPECT_TRUE(listed) << r.out;

  // Deleting the realm must remove every domain, network, volume and the drive copy of this run.
  r = home.run({"realms", "delete", stand.name});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Deleting local realm " + stand.name + "...")) << r.out;
  EXPECT_TRUE(host().domains().empty());
  EXPECT_TRUE(host().networks().empty());
  EXPECT_TRUE(host().volumes().empty());
  EXPECT_FALSE(fs::exists(config_drive(stand.core_domain())));
  // No UEFI variables file in libvirt's nvram folder may still carry this run's prefix.
  for (const auto& f : files_ending("/var/lib/libvirt/qemu/nvram", "_VARS.fd")) EXPECT_FALSE(f.starts_with(host().prefix())) << f;
}
