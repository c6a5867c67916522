// `backup --oneshot` and `backup-decrypt` through the binary against the
// host's libvirt: a stopped machine is copied as it is, a running one
// through an external snapshot that is merged back afterwards.
#include <map>

#include "tier.hpp"

using namespace tier;
using testing_support::run_program;

namespace {

const std::string MARKER_AT = "1M";
const std::string MARKER_LEN = "64k";

// A marker written into a stopped machine's disk, found in a copy of it.
void write_marker(const fs::path& image) {
  auto r = run_program({"qemu-io", "-f", "qcow2", "-c", "write -P 0x5a " + MARKER_AT + " " + MARKER_LEN, image.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}
bool has_marker(const fs::path& image) {
  return run_program({"qemu-io", "-f", "qcow2", "-r", "-c", "read -P 0x5a " + MARKER_AT + " " + MARKER_LEN, image.string()})
             .status == 0;
}

// The only run in a backup folder.
fs::path only_run(const fs::path& backups) {
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(backups)) runs.push_back(e.path());
  EXPECT_EQ(runs.size(), 1u);
  return runs.empty() ? backups : runs.front();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return sorted(out);
}

// Disk sources of the domain's persistent definition, which the next boot uses.
std::vector<std::string> inactive_sources(const std::string& domain) {
  std::vector<std::string> out;
  auto xml = RealLibvirt::virsh({"dumpxml", "--inactive", domain}).out;
  for (size_t at = xml.find("<source file='"); at != std::string::npos; at = xml.find("<source file='", at + 1)) {
    auto start = at + 14;
    out.push_back(xml.substr(start, xml.find('\'', start) - start));
  }
  return out;
}

// A stopped stand of one machine whose system disk holds the marker.
struct MarkedStand {
  Home home;
  TierStand stand;
  std::string dom;
  fs::path root, data;

  explicit MarkedStand(const std::string& role) : stand(role, /*with_baremetal=*/false) {
    auto r = stand.bootstrap(home, repository(), {"--no-start"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    dom = stand.core_domain();
    root = stand.volume(stand.core_uuid, stand.core_disks()[0]);
    data = stand.volume(stand.core_uuid, stand.core_disks()[1]);
    write_marker(root);
  }
};

const std::map<std::string, std::string> KEYS{{"CRV_DEV_BACKUP_KEY", "tier-key"}, {"CRV_DEV_BACKUP_IV", "tier-iv-01"}};

}  // namespace

TEST(RealBackup, StoppedAndRunningMachinesAreCopiedAndTheRunningOneStaysOnItsDisks) {
  MarkedStand s("backup");
  const Home& home = s.home;
  const std::string& dom = s.dom;
  const fs::path &root = s.root, &data = s.data;
  const std::string drive = dom + "-config-drive.iso";
  const auto blocks = block_list(dom);

  // Stopped: the disks and the config drive as they are, no overlay.
  auto stopped = home.dir() / "stopped";
  auto r = home.run({"backup", "--oneshot", "-n", dom, "-d", stopped.string(), "-s", "0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto copy = only_run(stopped) / dom;
  EXPECT_EQ(names_in(copy), sorted({root.filename().string(), data.filename().string(), drive, "domain.xml"}));
  EXPECT_TRUE(has_marker(copy / root.filename())) << r.out;

  // Running, encrypted: the guest has no agent, so the copy is taken
  // without quiescing and says so.
  ASSERT_EQ(RealLibvirt::virsh({"start", dom}).status, 0);
  auto running = home.dir() / "running";
  RunOptions enc;
  enc.env = KEYS;
  r = home.run({"backup", "--oneshot", "-e", "-n", dom, "-d", running.string(), "-s", "0"}, enc);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "copy is crash-consistent")) << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "Failed to backup domain")) << r.out << r.err;

  // The machine runs on its own disks again, now and at its next boot;
  // no snapshot record and no overlay are left.
  EXPECT_EQ(domstate(dom), "running");
  EXPECT_EQ(block_list(dom), blocks);
  EXPECT_EQ(inactive_sources(dom), (std::vector<std::string>{root.string(), data.string(),
                                                              (fs::path(RealLibvirt::CONFIG_DRIVES) / drive).string()}));
  EXPECT_TRUE(snapshots(dom).empty());
  EXPECT_TRUE(files_ending(host().pool_dir(), ".backup_snap").empty());

  // Every file encrypted, the first disk's overlay among them; decrypted,
  // the copy holds the marker.
  copy = only_run(running) / dom;
  const std::string overlay = root.stem().string() + ".backup_snap";
  EXPECT_EQ(names_in(copy), sorted({root.filename().string() + ".encrypted", overlay + ".encrypted",
                                     data.filename().string() + ".encrypted", drive + ".encrypted", "domain.xml.encrypted"}));
  EXPECT_FALSE(has_marker(copy / (root.filename().string() + ".encrypted")));
  r = home.run({"backup-decrypt", copy.string()}, enc);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_marker(copy / root.filename()));
  EXPECT_TRUE(has(testing_support::read_file(copy / "domain.xml"), "<name>" + dom + "</name>"));
}

// A small file system mounted for the life of the object.
struct SmallMount {
  fs::path dir;
  bool mounted = false;
  SmallMount(const fs::path& at, const std::string& size) : dir(at) {
    fs::create_directories(dir);
    mounted = run_program({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir.string()}).status == 0;
  }
  ~SmallMount() {
    if (mounted) run_program({"umount", dir.string()});
  }
};

TEST(RealBackup, FailuresLeaveTheMachineRunningOnItsOwnDisks) {
  MarkedStand s("broken");
  const Home& home = s.home;
  const std::string& dom = s.dom;
  ASSERT_EQ(RealLibvirt::virsh({"start", dom}).status, 0);
  const auto blocks = block_list(dom);
  auto untouched = [&](const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "Failed to backup domain " + dom)) << r.out << r.err;
    EXPECT_EQ(domstate(dom), "running");
    EXPECT_EQ(block_list(dom), blocks);
    EXPECT_TRUE(snapshots(dom).empty());
    EXPECT_TRUE(files_ending(host().pool_dir(), ".backup_snap").empty());
  };

  // The backup folder fills up while the disks are copied from under the
  // snapshot: room for domain.xml, not for a disk or the overlay. The
  // overlays are merged back and removed all the same.
  {
    auto xml_pages = (RealLibvirt::virsh({"dumpxml", dom}).out.size() + 4095) / 4096;
    SmallMount small(home.dir() / "small", std::to_string((xml_pages + 1) * 4) + "k");
    if (small.mounted) {
      SCOPED_TRACE("backup folder full");
      untouched(home.run({"backup", "--oneshot", "-n", dom, "-d", small.dir.string(), "-s", "0"}));
    }
  }

  // A disk removed under the machine: libvirt refuses the snapshot itself.
  fs::remove(s.data);
  SCOPED_TRACE("disk removed");
  auto r = home.run({"backup", "--oneshot", "-n", dom, "-d", (home.dir() / "backups").string(), "-s", "0"});
  untouched(r);
  EXPECT_TRUE(has(r.out + r.err, "is not a regular file")) << r.out << r.err;
}
