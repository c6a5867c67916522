// Snapshot backups of domains through the fake virsh, on real qcow2 disks:
// run layout, overlays and merges, encryption, compression, free-space
// stops, clean-up and rotation.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "backup/local_qcow.hpp"
#include "fake_libvirt.hpp"
#include "test_support.hpp"

using namespace zandrel;
using namespace zandrel::backup;
using testing_support::FakeLibvirt;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

namespace {

// The worker's 2-second watch and 5-second grace, shortened.
const bool kScaled = [] { return setenv("ZANDREL_PAUSE_SCALE", "0.05", 1) == 0; }();

// Records each message prefixed by its level letter (E, W or I) and a space, so tests can match
// whole lines exactly.
class RecordingLogger : public AbstractLogger {
public:
  void error(const std::string& m) override { lines.push_back("E " + m); }
  void warning(const std::string& m) override { lines.push_back("W " + m); }
  void info(const std::string& m) override { lines.push_back("I " + m); }
  std::vector<std::string> lines;
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// A libvirt disk element for a file-backed qcow2 image attached on virtio as target `dev`.
std::string disk_xml(const std::string& file, const std::string& dev) {
  return "    <disk type='file' device='disk'>\n      <driver name='qemu' type='qcow2'/>\n      <source file='" + file +
         "'/>\n      <target dev='" + dev + "' bus='virtio'/>\n    </disk>\n";
}

// A minimal kvm domain document with the given name and disk elements.
std::string domain_doc(const std::string& name, const std::string& disks) {
  return "<domain type='kvm'>\n  <name>" + name + "</name>\n  <devices>\n" + disks + "  </devices>\n</domain>\n";
}

// A qcow2 disk with some data written into it.
void make_disk(const fs::path& path, const std::string& pattern = "0x5a") {
  // 64 MiB of virtual size; qemu-io then fills the first MiB with the pattern, so the image holds
  // data that copies can be compared against.
  auto c = run_program({"qemu-img", "create", "-q", "-f", "qcow2", path.string(), "64M"});
  ASSERT_EQ(c.status, 0) << c.err;
  auto w = run_program({"qemu-io", "-f", "qcow2", "-c", "write -q -P " + pattern + " 0 1M", path.string()});
  ASSERT_EQ(w.status, 0) << w.err;
}

// qemu-img compare -q exits with 0 only when both images show the same guest contents.
bool same_image(const fs::path& a, const fs::path& b) {
  return run_program({"qemu-img", "compare", "-q", a.string(), b.string()}).status == 0;
}

// Holds the fake virsh, a temporary folder with images/ and backups/, the recording logger and
// every summary table the backuper shows.
struct Fixture {
  FakeLibvirt virt;
  TempDir tmp;
  fs::path images = tmp / "images";
  fs::path backups = tmp / "backups";
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::vector<Table> tables;

  Fixture() { fs::create_directories(images); }
  ~Fixture() {
    // A lazy detach, so the tmpfs goes away even while something is still open in it.
    if (mounted) ::umount2(backups.c_str(), MNT_DETACH);
  }

  // The backup folder on a tmpfs of `size` ("8k") until the end; false
  // where none can be mounted.
  bool small_backups(const std::string& size) {
    fs::create_directories(backups);
    // Mounting needs privileges; when it fails, mounted stays false and the caller skips its test.
    mounted = ::mount("tmpfs", backups.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    return mounted;
  }
  bool mounted = false;

  // A running domain "vm" on one disk with data, images/sys.qcow2.
  fs::path running_vm() {
    fs::path d = images / "sys.qcow2";
    make_disk(d);
    virt.add_domain("vm", domain_doc("vm", disk_xml(d, "vda")), "running");
    return d;
  }

  LocalQcowBackuper backuper(int min_free = 0) {
    LocalQcowBackuper b(backups, "backup_snap", min_free, log);
    // The lambda captures the fixture, so the backuper must not outlive it.
    b.show_summary = [this](const Table& t) { tables.push_back(t); };
    return b;
  }
  // Expects exactly one entry under backups and records a failure otherwise; returns an empty path
  // when there is none.
  fs::path only_run() const {
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(backups)) runs.push_back(e.path());
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs.front();
  }
  // Every recorded virsh call that contains `word`, in call order.
  std::vector<std::string> calls_with(const std::string& word) const {
    std::vector<std::string> out;
    for (const auto& c : virt.calls())
      if (c.find(word) != std::string::npos) out.push_back(c);
    return out;
  }
};

std::vector<std::string> names_in(const fs::path& dir) { return testing_support::sorted_names(dir); }

}  // namespace

TEST(SnapshotBackup, RunningDomainWithTwoDisksAndConfigDrive) {
  Fixture f;
  fs::path d1 = f.images / "d1.qcow2", d2 = f.images / "d2.qcow2", iso = f.images / "vm-1-config-drive.iso";
  make_disk(d1, "0x11");
  make_disk(d2, "0x22");
  write_file(iso, "iso image");
  std::string cdrom = "    <disk type='file' device='cdrom'>\n      <driver name='qemu' type='raw'/>\n      <source file='" +
                      iso.string() + "'/>\n      <target dev='sda' bus='sata'/>\n      <readonly/>\n    </disk>\n";
  // Two qcow2 disks plus a read-only raw cdrom, so the test shows the cdrom is copied as a plain
  // file next to the disks.
  f.virt.add_domain("vm-1", domain_doc("vm-1", disk_xml(d1, "vda") + disk_xml(d2, "vdb") + cdrom), "running");

  f.backuper().backup({"vm-1"});

  fs::path run = f.only_run();
  EXPECT_TRUE(is_run_name(run.filename().string())) << run;
  // The run folder holds both disk copies, the saved domain XML, the ISO and the first disk's
  // overlay file.
  EXPECT_EQ(names_in(run / "vm-1"),
            (std::vector<std::string>{"d1.backup_snap", "d1.qcow2", "d2.qcow2", "domain.xml", "vm-1-config-drive.iso"}));
  EXPECT_TRUE(same_image(run / "vm-1" / "d1.qcow2", d1));
  EXPECT_TRUE(same_image(run / "vm-1" / "d2.qcow2", d2));
  EXPECT_EQ(read_file(run / "vm-1" / "vm-1-config-drive.iso"), "iso image");
  // The saved XML still names the base disk, not the overlay.
  EXPECT_NE(read_file(run / "vm-1" / "domain.xml").find("<source file='" + d1.string() + "'"), std::string::npos);

  // One snapshot covers all disks at once: disk-only, quiesced through the guest agent and atomic.
  EXPECT_EQ(f.calls_with("snapshot-create-as"),
            (std::vector<std::string>{"snapshot-create-as vm-1 backup_snap --disk-only --quiesce --atomic"}));
  // Each disk is merged back into its base with its own blockcommit, in target order, and the
  // domain pivots back onto the base.
  EXPECT_EQ(f.calls_with("blockcommit"),
            (std::vector<std::string>{
                "blockcommit --domain vm-1 vda --top " + (f.images / "d1.backup_snap").string() + " --base " + d1.string() +
                    " --wait --pivot",
                "blockcommit --domain vm-1 vdb --top " + (f.images / "d2.backup_snap").string() + " --base " + d2.string() +
                    " --wait --pivot"}));
  // The snapshot record is dropped with --metadata only, because its overlays are already merged
  // and gone.
  EXPECT_EQ(f.calls_with("snapshot-delete"), (std::vector<std::string>{"snapshot-delete vm-1 backup_snap --metadata"}));
  // Back on its base disks, no overlay left, no snapshot record left.
  EXPECT_EQ(names_in(f.images), (std::vector<std::string>{"d1.qcow2", "d2.qcow2", "vm-1-config-drive.iso"}));
  EXPECT_NE(f.virt.stored_domain_xml("vm-1").find("<source file='" + d2.string() + "'"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(f.virt.dir() / "snapshots" / "vm-1"));

  ASSERT_EQ(f.tables.size(), 1u);
  // The summary has one row per backed-up domain with these six columns; the size column ends in "
  // MB".
  EXPECT_EQ(f.tables[0].titles,
            (std::vector<std::string>{"domain", "time start", "time end", "duration (s)", "size", "status"}));
  ASSERT_EQ(f.tables[0].row_count(), 1u);
  const auto& row = f.tables[0].row(0);
  EXPECT_EQ(row[0], "vm-1");
  EXPECT_EQ(row[5], "success");
  EXPECT_TRUE(row[4].ends_with(" MB")) << row[4];
  EXPECT_TRUE(f.log->has("I Summary: " + run.string())) << f.log->all();
  EXPECT_TRUE(f.log->has("I Backup finished")) << f.log->all();
}

TEST(SnapshotBackup, GuestWithoutAgentIsCopiedCrashConsistentWithAWarning) {
  Fixture f;
  fs::path d = f.images / "d.qcow2";
  make_disk(d);
  f.virt.add_domain("vm-2", domain_doc("vm-2", disk_xml(d, "vda")), "running");
  // Without the agent the snapshot cannot be quiesced; the backup still succeeds and only a
  // warning is logged.
  f.virt.without_guest_agent();

  f.backuper().backup({"vm-2"});

  EXPECT_TRUE(f.log->has("W The guest agent of vm-2 is not available (Guest agent is not responding: QEMU guest agent "
                         "is not connected): its disks are copied without quiescing, so the copy is crash-consistent"))
      << f.log->all();
  ASSERT_EQ(f.tables.size(), 1u);
  ASSERT_EQ(f.tables[0].row_count(), 1u);
  EXPECT_EQ(f.tables[0].row(0)[5], "success");
  EXPECT_TRUE(same_image(f.only_run() / "vm-2" / "d.qcow2", d));
  EXPECT_EQ(names_in(f.images), (std::vector<std::string>{"d.qcow2"}));
}

TEST(SnapshotBackup, StoppedDomainsAndDomainsWithoutFileDisks) {
  Fixture f;
  fs::path d = f.images / "off.qcow2";
  make_disk(d);
  f.virt.add_domain("off", domain_doc("off", disk_xml(d, "vda")));
  f.virt.add_domain("blocky", domain_doc("blocky", "    <disk type='block' device='disk'>\n      <source dev='/dev/vg/x'/>\n"
                                                   "      <target dev='vda' bus='virtio'/>\n    </disk>\n"),
                    "running");

  // A stopped domain, one with no file disks, and one that does not exist.
  f.backuper().backup({"off", "blocky", "ghost"});

  fs::path run = f.only_run();
  EXPECT_EQ(names_in(run / "off"), (std::vector<std::string>{"domain.xml", "off.qcow2"}));
  EXPECT_EQ(names_in(run / "blocky"), (std::vector<std::string>{"domain.xml"}));
  // No snapshot calls at all: the stopped domain is copied as it is, and the block-only domain has
  // no file disks to snapshot.
  EXPECT_TRUE(f.calls_with("snapshot").empty());
  EXPECT_TRUE(f.log->has("E No disks found for domain blocky")) << f.log->all();
  bool ghost_failed = std::any_of(f.log->lines.begin(), f.log->lines.end(),
                                  [](const std::string& l) { return l.starts_with("E Failed to backup domain ghost: "); });
  // The unknown domain is logged as failed and gets no row in the summary.
  EXPECT_TRUE(ghost_failed) << f.log->all();
  ASSERT_EQ(f.tables.size(), 1u);
  ASSERT_EQ(f.tables[0].row_count(), 2u);
  EXPECT_EQ(f.tables[0].cell(0, 5), "success");
  auto blocky = f.tables[0].row(1);
  // From column 2 on, the failed row shows "None" for end time and duration, a size of "0" and the
  // status "failed".
  EXPECT_EQ(std::vector<std::string>(blocky.begin() + 2, blocky.end()),
            (std::vector<std::string>{"None", "None", "0", "failed"}));
}

TEST(SnapshotBackup, EncryptedAndCompressedRun) {
  Fixture f;
  fs::path d = f.running_vm();
  EncryptionCreds creds("0123456789abcdef", "fedcba9876543210");

  // With credentials, every file in the run gets an ".encrypted" suffix and no plain copy is kept.
  f.backuper().backup({"vm"}, false, creds);
  fs::path run = f.only_run();
  EXPECT_EQ(names_in(run / "vm"),
            (std::vector<std::string>{"domain.xml.encrypted", "sys.backup_snap.encrypted", "sys.qcow2.encrypted"}));
  // Decrypting with openssl AES-128-CFB, using the key and IV in hex, must give back the disk's
  // exact bytes.
  auto dec = run_program({"openssl", "enc", "-d", "-aes-128-cfb", "-K", "30313233343536373839616263646566", "-iv",
                          "66656463626139383736353433323130", "-in", (run / "vm" / "sys.qcow2.encrypted").string(), "-out",
                          (f.tmp / "sys.qcow2").string()});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(read_file(f.tmp / "sys.qcow2"), read_file(d));
  // The folder is removed so the compressed run below is again the only entry.
  fs::remove_all(run);

  // With compression, the run becomes a single .tar.gz in place of the folder, and its members are
  // named relative to "./".
  f.backuper().backup({"vm"}, true);
  fs::path archive = f.only_run();
  EXPECT_TRUE(archive.string().ends_with(".tar.gz")) << archive;
  EXPECT_EQ(run_program({"gzip", "-t", archive.string()}).status, 0);
  auto list = run_program({"tar", "-tzf", archive.string()});
  EXPECT_EQ(list.out, "./\n./vm/\n./vm/domain.xml\n./vm/sys.backup_snap\n./vm/sys.qcow2\n");
  // Drops the 7 characters of ".tar.gz" to get the run path that the log messages name.
  std::string stem = archive.string().substr(0, archive.string().size() - 7);
  EXPECT_TRUE(f.log->has("I Compressing " + stem)) << f.log->all();
  EXPECT_TRUE(f.log->has("I Compression of " + stem + " done")) << f.log->all();
}

// A compressed, encrypted run writes each encrypted file straight into the
// archive: a backup folder with room for the archive but not for the
// encrypted disk beside it still gets the whole run, with the same members
// and contents as an archive of the run folder.
TEST(SnapshotBackup, CompressedEncryptedRunNeedsRoomForTheArchiveOnly) {
  Fixture f;
  // Sparse: 64 MiB long, about 1 MiB in use, 64 MiB once encrypted.
  fs::path d = f.images / "sys.qcow2";
  auto c = run_program({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "preallocation=metadata", d.string(), "64M"});
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(run_program({"qemu-io", "-f", "qcow2", "-c", "write -q -P 0x5a 0 1M", d.string()}).status, 0);
  // Metadata preallocation makes the image file longer than 64 << 20 = 67108864 bytes even though
  // only 1 MiB holds data.
  ASSERT_GT(fs::file_size(d), 64u << 20);
  f.virt.add_domain("vm", domain_doc("vm", disk_xml(d, "vda")), "running");
  // Mounted after the disk is created, so only the backup folder is limited to 100 MiB.
  if (!f.small_backups("100m")) GTEST_SKIP() << "cannot mount a tmpfs here";
  EncryptionCreds creds("0123456789abcdef", "fedcba9876543210");

  f.backuper().backup({"vm"}, true, creds);

  fs::path archive = f.only_run();
  ASSERT_TRUE(archive.string().ends_with(".tar.gz")) << archive << "\n" << f.log->all();
  std::string stem = archive.string().substr(0, archive.string().size() - 7);
  EXPECT_TRUE(f.log->has("I Compressing " + stem)) << f.log->all();
  EXPECT_TRUE(f.log->has("I Compression of " + stem + " done")) << f.log->all();
  ASSERT_EQ(f.tables.size(), 1u);
  EXPECT_EQ(f.tables[0].cell(0, 5), "success");
  // Sorted with LC_ALL=C so the check does not depend on the order in which members were written.
  auto list = run_program({"sh", "-c", "tar -tzf " + archive.string() + " | LC_ALL=C sort"});
  EXPECT_EQ(list.out, "./\n./vm/\n./vm/domain.xml.encrypted\n./vm/sys.backup_snap.encrypted\n./vm/sys.qcow2.encrypted\n");

  fs::path x = f.tmp / "x";
  fs::create_directories(x);
  ASSERT_EQ(run_program({"tar", "-xzf", archive.string(), "-C", x.string()}).status, 0);
  // The encrypted member keeps the source disk's permission bits.
  EXPECT_EQ(fs::status(x / "vm" / "sys.qcow2.encrypted").permissions(), fs::status(d).permissions());
  auto dec = run_program({"openssl", "enc", "-d", "-aes-128-cfb", "-K", "30313233343536373839616263646566", "-iv",
                          "66656463626139383736353433323130", "-in", (x / "vm" / "sys.qcow2.encrypted").string(), "-out",
                          (f.tmp / "sys.qcow2").string()});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(read_file(f.tmp / "sys.qcow2"), read_file(d));
  // Without -out, openssl writes the plain text to standard output, which ends up in out.
  auto xml = run_program({"openssl", "enc", "-d", "-aes-128-cfb", "-K", "30313233343536373839616263646566", "-iv",
                          "66656463626139383736353433323130", "-in", (x / "vm" / "domain.xml.encrypted").string()});
  EXPECT_NE(xml.out.find("<name>vm</name>"), std::string::npos) << xml.out;
}

TEST(SnapshotBackup, LowSpaceAtStartPreventsTheRun) {
  Fixture f;
  f.virt.add_domain("vm", domain_doc("vm", disk_xml(f.images / "x.qcow2", "vda")), "running");
  // With a threshold of 1 << 30 the start check fails: the run folder is created but stays empty,
  // exactly one error line is logged, and virsh is never called.
  f.backuper(1 << 30).backup({"vm"});
  fs::path run = f.only_run();
  EXPECT_TRUE(fs::is_empty(run));
  ASSERT_EQ(f.log->lines.size(), 1u);
  EXPECT_TRUE(f.log->lines[0].starts_with("E Unable to start backup due to low disk space ")) << f.log->all();
  EXPECT_TRUE(f.log->lines[0].ends_with(" GB"));
  EXPECT_TRUE(f.virt.calls().empty());
}

// A merge that fails keeps the overlay the machine writes into, and says
// what to run.
TEST(SnapshotBackup, FailedMergeKeepsOverlayAndTellsTheOperator) {
  Fixture f;
  fs::path d = f.running_vm();
  // The fake virsh makes every blockcommit fail.
  f.virt.fail("blockcommit");
  f.backuper().backup({"vm"});
  // The overlay file stays and the domain still writes into it.
  EXPECT_TRUE(fs::exists(f.images / "sys.backup_snap"));
  EXPECT_NE(f.virt.stored_domain_xml("vm").find("sys.backup_snap"), std::string::npos);
  std::string all = f.log->all();
  EXPECT_NE(all.find("E Failed to backup domain vm: "), std::string::npos) << all;
  // The log gives the operator the exact merge command, prefixed with sudo.
  EXPECT_NE(all.find("sudo virsh blockcommit --domain vm vda --top " + (f.images / "sys.backup_snap").string() + " --base " +
                     d.string() + " --wait --pivot"),
            std::string::npos)
      << all;
  // The snapshot record is not deleted while the overlay is still in use; the summary table is
  // shown, but with no rows.
  EXPECT_TRUE(f.calls_with("snapshot-delete").empty());
  ASSERT_EQ(f.tables.size(), 1u);
  EXPECT_TRUE(f.tables[0].empty());
}

TEST(SnapshotBackup, AFullBackupFolderStillMergesAndRemovesOverlaysAndTheRecord) {
  Fixture f;
  // Room for domain.xml (one page) and for neither the disk nor its overlay.
  if (!f.small_backups("8k")) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::path d = f.running_vm();

  f.backuper().backup({"vm"});

  // The copy fails for lack of room, yet one merge still runs and the domain ends up on its base
  // disk again.
  EXPECT_NE(f.log->all().find("E Failed to backup domain vm: "), std::string::npos) << f.log->all();
  EXPECT_EQ(f.calls_with("blockcommit").size(), 1u);
  EXPECT_NE(f.virt.stored_domain_xml("vm").find("<source file='" + d.string() + "'"), std::string::npos);
  // A record left behind would refuse the next backup's snapshot.
  EXPECT_EQ(names_in(f.images), (std::vector<std::string>{"sys.qcow2"}));
  EXPECT_EQ(f.calls_with("snapshot-delete"), (std::vector<std::string>{"snapshot-delete vm backup_snap --metadata"}));
}

// Free space falling below the threshold during a run stops the worker,
// removes the run and brings the machine back onto its base disk.
TEST(SnapshotBackup, LowSpaceDuringTheRunStopsAndCleansUp) {
  Fixture f;
  // A threshold of 1 below: the free space starts above it and the filler brings it down to 0.
  if (!f.small_backups("1040m")) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::path d = f.running_vm();
  // The worker's first merge hangs; meanwhile the file system fills up:
  // 1040 MiB free is 1 GB, 32 MiB less is 0 GB.
  f.virt.slow("blockcommit");
  std::thread filler([&] {
    // Waits up to 3000 × 10 ms = 30 s for the marker file the fake virsh creates while the slow
    // merge hangs, then writes 32 MiB.
    for (int i = 0; i < 3000 && !fs::exists(f.virt.dir() / "slow-blockcommit"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream out(f.backups / "filler", std::ios::binary);
    std::string mib(1 << 20, 'f');
    for (int i = 0; i < 32; ++i) out << mib;
  });
  auto started = std::chrono::steady_clock::now();
  f.backuper(1).backup({"vm"});
  filler.join();
  // Finishing within 20 s shows that the hanging merge was abandoned rather than waited for; the
  // shortened pauses make this possible.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the hanging merge was waited for";
  // The filler is removed first, so the emptiness check below only fails on leftovers of the run.
  fs::remove(f.backups / "filler");

  EXPECT_TRUE(fs::is_empty(f.backups)) << names_in(f.backups).size();
  EXPECT_TRUE(f.log->has("W Terminating backup process")) << f.log->all();
  EXPECT_TRUE(f.log->has("E Backup process stopped due to low disk space (0 GB)")) << f.log->all();
  EXPECT_FALSE(f.log->has("I Backup finished"));
  // The clean-up merged the overlay back and removed it.
  EXPECT_EQ(f.calls_with("blockcommit").size(), 2u);
  EXPECT_NE(f.virt.stored_domain_xml("vm").find("<source file='" + d.string() + "'"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.images / "sys.backup_snap"));
  EXPECT_EQ(f.calls_with("snapshot-delete"), (std::vector<std::string>{"snapshot-delete vm backup_snap --metadata"}));
}

TEST(SnapshotBackup, CleanupLeavesDomainsOnTheirBaseDisksAlone) {
  Fixture f;
  fs::path d = f.running_vm();
  f.virt.add_domain("nodisk", domain_doc("nodisk", ""), "running");
  fs::path run = f.backups / "2026-01-31-02-00-00";
  fs::create_directories(run / "vm");
  write_file(f.backups / "2026-01-31-02-00-00.tar.gz", "partial");
  // Clean-up of a stopped run: the run folder and the archive of the same name are removed, a
  // domain already on its base disk gets no merge, and a domain with no disks gets only a warning.
  f.backuper().cleanup_stopped(run, {"vm", "nodisk"});
  EXPECT_FALSE(fs::exists(run));
  EXPECT_FALSE(fs::exists(f.backups / "2026-01-31-02-00-00.tar.gz"));
  EXPECT_TRUE(fs::exists(d));
  EXPECT_TRUE(f.calls_with("blockcommit").empty());
  EXPECT_TRUE(f.log->has("W No disks found for domain nodisk")) << f.log->all();
}

TEST(SnapshotBackup, RotationKeepsTheNewestRuns) {
  Fixture f;
  fs::create_directories(f.backups);
  std::vector<std::string> runs;
  for (int i = 0; i < 7; ++i) {
    std::string name = "2026-01-0" + std::to_string(i + 1) + "-02-00-00";
    if (i % 2) {
      write_file(f.backups / (name + ".tar.gz"), "archive");
      name += ".tar.gz";
    } else {
      write_file(f.backups / name / "vm" / "domain.xml", "<domain/>");
    }
    runs.push_back(name);
    // Spaced 15 ms apart, so the runs differ in time as well as in name.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  write_file(f.backups / "notes.txt", "keep me");
  fs::create_directories(f.backups / "2026-01");

  // A keep count of 0 removes nothing: 7 runs plus notes.txt plus the "2026-01" folder make 9
  // entries.
  f.backuper().rotate(0);
  EXPECT_EQ(names_in(f.backups).size(), 9u);
  // Keeping 5 of the 7 removes runs 0 and 1, a folder and an archive; entries that are not runs
  // stay, and only the two rotation lines are logged.
  f.backuper().rotate(5);
  std::vector<std::string> expected(runs.begin() + 2, runs.end());
  expected.push_back("2026-01");
  expected.push_back("notes.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(f.backups), expected);
  EXPECT_TRUE(f.log->has("I The backup " + (f.backups / runs[0]).string() + " was rotated")) << f.log->all();
  EXPECT_TRUE(f.log->has("I The backup " + (f.backups / runs[1]).string() + " was rotated")) << f.log->all();
  EXPECT_EQ(f.log->lines.size(), 2u);

  // Neither cleanup nor restore is implemented; both throw.
  EXPECT_THROW(f.backuper().cleanup(), NotImplementedError);
  EXPECT_THROW(f.backuper().restore(f.backups), NotImplementedError);
}

TEST(SnapshotBackup, SmallHelpers) {
  struct Size {
    double bytes;
    std::string text;
  };
  // 1536 / 1024 gives 1.50 KB, and 10 × 2^30 gives 10.00 GB. 5 × 2^50 stays in TB as 5120.00, so
  // TB is the largest unit used.
  for (const auto& c : std::vector<Size>{{0, "0.00 B"}, {1023, "1023.00 B"}, {1536, "1.50 KB"},
                                         {10737418240.0, "10.00 GB"}, {5.0 * (1ull << 50), "5120.00 TB"}})
    EXPECT_EQ(human_readable_size(c.bytes), c.text);
  // A run name is six dash-separated numbers, optionally followed by .tar.gz; a shorter or
  // prefixed name is rejected.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"2026-01-31-02-00-00", true},
                                                                         {"2026-01-31-02-00-00.tar.gz", true},
                                                                         {"2026-01-31-02-00", false},
                                                                         {"x2026-01-31-02-00-00", false},
                                                                         {"notes.txt", false}})
    EXPECT_EQ(is_run_name(name), ok) << name;
  LocalQcowBackuper b("/b");
  // The file's last extension is replaced by .backup_snap, or the suffix is appended when the file
  // has none; a dot in a folder name does not count.
  EXPECT_EQ(b.snapshot_path("/var/lib/libvirt/images/u.qcow2"), "/var/lib/libvirt/images/u.backup_snap");
  EXPECT_EQ(b.snapshot_path("/img/a.b/disk"), "/img/a.b/disk.backup_snap");
  // A new backup path ends in a folder whose name passes is_run_name.
  EXPECT_TRUE(is_run_name(backup_path("/b").filename().string()));
}
