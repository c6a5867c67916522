// The `backup` and `backup-decrypt` commands through the real binary, with
// the fake virsh on PATH and real qcow2 disks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_libvirt.hpp"
#include "test_support.hpp"

using testing_support::FakeLibvirt;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_zandrel;
using testing_support::write_file;
namespace fs = std::filesystem;

// Runs the `backup` and `backup-decrypt` commands end to end and checks their exit status, their
// printed text and what they leave on disk. Each test builds a Stand: a fake libvirt plus
// temporary images and backups directories, with qcow2 disks made by qemu-img. The binary runs in
// the foreground through run_zandrel or run_program, or in the background through spawn_zandrel so
// a test can signal it mid-work and poll with wait_until. Stand::run supplies the key and IV
// variables, so encrypted output can be checked with openssl using kKeyHex and kIvHex.
// ZANDREL_PAUSE_SCALE shrinks scheduled waits to seconds, and strace runs check the order of sync,
// rename and removal calls.
extern char** environ;

namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so 16 bytes become the 32
// characters openssl's -K and -iv take; the byte 0xA7 gives "a7". Iterating as unsigned char keeps
// bytes above 0x7f from shifting as negative values.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// What the environment's "key-of-test" and "iv-of-test" become.
const std::string kKeyHex = hex("key-of-test00000");
const std::string kIvHex = hex("iv-of-test000000");

// Members initialise in declaration order, so tmp exists before images and backups are derived
// from it, and the constructor then creates both directories.
struct Stand {
  FakeLibvirt virt;
  TempDir tmp;
  fs::path images = tmp / "images";
  fs::path backups = tmp / "backups";

  Stand() {
    fs::create_directories(images);
    fs::create_directories(backups);
  }
  // Makes a 16M qcow2 image named after the domain and registers a domain whose only disk, vda,
  // points at it, with the given state. It returns the image path so a test can compare a restored
  // copy byte for byte. EXPECT is used because gtest's ASSERT macros only work in functions
  // returning void.
  fs::path add(const std::string& name, const std::string& state) {
    fs::path disk = images / (name + ".qcow2");
    EXPECT_EQ(run_program({"qemu-img", "create", "-q", "-f", "qcow2", disk.string(), "16M"}).status, 0);
    virt.add_domain(name,
                    "<domain type='kvm'>\n  <name>" + name + "</name>\n  <devices>\n    <disk type='file' device='disk'>\n"
                    "      <driver name='qemu' type='qcow2'/>\n      <source file='" + disk.string() + "'/>\n"
                    "      <target dev='vda' bus='virtio'/>\n    </disk>\n  </devices>\n</domain>\n",
                    state);
    return disk;
  }
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
    // Each variable is added unless its name is in opts.unset_env, which lets a test drop just one
    // of them to reach the missing-key error. emplace leaves alone a value the caller already put
    // in opts.env.
    for (auto [k, v] : {std::pair{"CRV_DEV_BACKUP_KEY", "key-of-test"}, std::pair{"CRV_DEV_BACKUP_IV", "iv-of-test"}})
      if (std::find(opts.unset_env.begin(), opts.unset_env.end(), k) == opts.unset_env.end()) opts.env.emplace(k, v);
    return run_zandrel(tmp / "home", args, opts);
  }
  std::vector<std::string> entries(const fs::path& dir) const { return testing_support::sorted_names(dir); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Parses a local "YYYY-MM-DD HH:MM:SS" stamp, adds the seconds and formats the result the same
// way; a stamp ending 10:59:30 shifted by 60 gives 11:00:30. tm_isdst = -1 lets mktime work out
// daylight saving itself, so the result is not an hour off.
std::string shifted(const std::string& stamp, long seconds) {
  std::tm tm {};
  strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm) + seconds;
  std::tm out {};
  localtime_r(&t, &out);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &out);
  return buf;
}

// The binary in the background, both output streams going to `out` (a
// file, as a service's log would be), with `env` laid over the tests'.
pid_t spawn_zandrel(const std::vector<std::string>& args, const fs::path& out,
                    const std::map<std::string, std::string>& env = {}) {
  std::string bin = testing_support::zandrel_binary().string();
  std::vector<std::string> strings{bin};
  strings.insert(strings.end(), args.begin(), args.end());
  // The pointers point into the buffers of `strings`, so `strings` must outlive the posix_spawn
  // call; non-const data() gives the char* that argv needs.
  std::vector<char*> argv;
  for (auto& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  // Copies the parent's environment but drops every entry whose name `env` overrides, then appends
  // the overrides, so each name occurs once. For example, with HOME in `env`, the inherited HOME
  // line is skipped. An entry with no '=' is compared as a whole.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is opened on `out` and truncated, then 2 is duplicated from it, so both streams
  // share one file offset and appear in the order they were written.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so `bin` has to be a full path; callers check pid > 0 before
  // signalling.
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls `ready` every millisecond for up to `seconds`.
bool wait_until(const std::function<bool()>& ready, double seconds) {
  // A steady clock keeps changes to the wall clock from moving the deadline. `ready` is tested
  // before the deadline, so a condition that already holds returns true even with a zero timeout.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

// Every case must exit with status 2 and its message, leaving the backups directory empty.
// prints_time marks errors found only after "Current time: " was printed, which are the ones about
// combining --start with other options.
TEST(BackupCommand, UsageErrorsComeBeforeAnyBackup) {
  Stand s;
  s.add("vm", "running");
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool prints_time = false;
  };
  // Both missing names are reported in a single message, in the order they were given, while the
  // existing vm is not mentioned.
  std::vector<Case> cases = {
      {{"--oneshot", "-n", "ghost", "-n", "vm", "-n", "spook"}, "Domains ghost, spook not found"},
      {{"-n", "vm", "--no", "db"}, "Cannot specify both --name and --no/--exclude-name options at the same time."},
      {{"--start", "25:00:00"}, "Invalid '--start' format. Use HH:MM:SS, e.g., 16:00:00"},
      {{"--start", "02:00:00", "-p", "12h"}, "The '--start' option requires the period to be at least 1 day (1d).", true},
      {{"--start", "02:00:00", "-o", "1h"},
       "Options '--start' and '--offset' cannot be used together. Choose one. By default, --offset is used.", true},
      {{"-p", "2h"}, "Invalid value for '--period'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"backup", "-d", s.backups.string(), "-s", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = s.run(args);
    EXPECT_EQ(r.status, 2) << c.error << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    EXPECT_EQ(contains(r.out, "Current time: "), c.prints_time) << r.out;
  }
  // A missing IV fails before anything is looked at.
  s.virt.clear_calls();
  // Calls are cleared first, so the empty check below covers only this run: no virsh command ran
  // at all.
  auto r = s.run({"backup", "--oneshot", "-e", "-d", s.backups.string()}, {.unset_env = {"CRV_DEV_BACKUP_IV"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Define environment variables CRV_DEV_BACKUP_KEY and CRV_DEV_BACKUP_IV. Key and IV must be "
                              "greater or equal than 6 bytes and less or equal to 16 bytes."))
      << r.err;
  EXPECT_TRUE(s.virt.calls().empty());
  EXPECT_TRUE(fs::is_empty(s.backups));
}

TEST(BackupCommand, OneshotEncryptedCompressedRunWithExclusions) {
  Stand s;
  fs::path disk = s.add("core", "running");
  s.add("vm-1", "shut off");
  s.add("vm-2", "running");
  // The pattern "vm-*" excludes vm-1 and vm-2 whatever their state, leaving core as the only
  // domain backed up.
  auto r = s.run({"backup", "--oneshot", "-d", s.backups.string(), "-s", "0", "-c", "-e", "--no", "vm-*"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Backup finished")) << r.out;
  EXPECT_TRUE(contains(r.out, "core")) << r.out;
  auto runs = s.entries(s.backups);
  ASSERT_EQ(runs.size(), 1u);
  // The archive name is six numeric timestamp fields joined by dashes, followed by .tar.gz.
  EXPECT_TRUE(std::regex_match(runs[0], std::regex(R"(\d{4}(-\d{2}){5}\.tar\.gz)"))) << runs[0];
  // Members come in the order they were written.
  auto list = run_program({"sh", "-c", "tar -tzf " + (s.backups / runs[0]).string() + " | LC_ALL=C sort"});
  EXPECT_EQ(list.out, "./\n./core/\n./core/core.backup_snap.encrypted\n./core/core.qcow2.encrypted\n"
                      "./core/domain.xml.encrypted\n");

  // The disk comes back with openssl and the environment's key and IV.
  fs::path x = s.tmp / "x";
  fs::create_directories(x);
  ASSERT_EQ(run_program({"tar", "-xzf", (s.backups / runs[0]).string(), "-C", x.string()}).status, 0);
  // Decrypting with AES-128-CFB and the raw hex key and IV gives back the exact disk bytes, so the
  // encrypted member holds the ciphertext and nothing else.
  auto dec = run_program({"openssl", "enc", "-d", "-aes-128-cfb", "-K", kKeyHex, "-iv", kIvHex, "-in",
                          (x / "core" / "core.qcow2.encrypted").string(), "-out", (s.tmp / "core.qcow2").string()});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(read_file(s.tmp / "core.qcow2"), read_file(disk));
}

TEST(BackupCommand, DriverConfigurationFile) {
  Stand s;
  s.add("vm", "shut off");
  write_file(s.tmp / "drv.yaml", "driver:\n  LocalQcowBackuper:\n    backup_dir: " + (s.tmp / "elsewhere").string() +
                                     "\n    min_free_disk_space_gb: 0\n");
  // The driver's backup_dir in the config file takes precedence over -d, which is why backups
  // stays empty and elsewhere holds the one run.
  auto r = s.run({"backup", "--oneshot", "--config", (s.tmp / "drv.yaml").string(), "-d", s.backups.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(s.backups));
  ASSERT_EQ(s.entries(s.tmp / "elsewhere").size(), 1u);

  write_file(s.tmp / "bad.yaml", "driver:\n  TapeBackuper: {}\n");
  r = s.run({"backup", "--oneshot", "--config", (s.tmp / "bad.yaml").string()});
  // An unknown driver class exits with 1 rather than the usage status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "No class 'TapeBackuper' found in entry points zandrel.backup.drivers")) << r.out << r.err;
}

// The schedule keeps a fixed grid from its first run and rotates after each
// run. One minute lasts 1.5 seconds here.
TEST(BackupCommand, ScheduleKeepsItsGridAndRotates) {
  Stand s;
  s.add("vm", "running");
  // timeout sends TERM after 8 seconds; at a scale of 0.025 one minute lasts 1.5 seconds, so about
  // five scheduled minutes fit. "absent" is not a domain, yet the schedule keeps running.
  auto r = run_program({"timeout", "-s", "TERM", "8", testing_support::zandrel_binary().string(), "backup", "-p", "1m",
                        "-d", s.backups.string(), "-s", "0", "-r", "2", "-n", "vm", "-n", "absent"},
                       {.env = {{"HOME", (s.tmp / "home").string()}, {"ZANDREL_PAUSE_SCALE", "0.025"}}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Current time: (.+)\n"))) << r.out << r.err;
  const std::string t0 = m[1];
  std::vector<std::string> next;
  const std::regex next_re("Next backup at: (.+)\n"), started_re("Backup started at ");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), next_re), end; it != end; ++it) next.push_back((*it)[1]);
  ASSERT_GE(next.size(), 3u) << r.out;
  // The first wait is printed before sleeping; the grid then starts when
  // the program wakes, which a loaded machine may delay by a moment (a
  // second or two of this scaled clock), and keeps exact steps from there.
  EXPECT_EQ(next[0], shifted(t0, 60)) << r.out;
  // next[1] may fall 120 to 122 seconds after t0 to allow for the delayed wake-up. After that each
  // step is exact: next[3] must equal next[1] plus 120 seconds.
  EXPECT_TRUE(next[1] == shifted(t0, 120) || next[1] == shifted(t0, 121) || next[1] == shifted(t0, 122)) << r.out;
  for (size_t i = 2; i < next.size(); ++i) EXPECT_EQ(next[i], shifted(next[1], 60 * static_cast<long>(i - 1))) << r.out;
  auto started = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), started_re), std::sregex_iterator());
  EXPECT_GE(started, 2) << r.out;
  EXPECT_TRUE(contains(r.out, "was rotated")) << r.out;
  auto runs = s.entries(s.backups);
  EXPECT_LE(runs.size(), 2u);
  // With -r 2 at most two runs remain, and each holds only the vm folder, so the missing domain
  // added nothing.
  for (const auto& run : runs) EXPECT_EQ(s.entries(s.backups / run), (std::vector<std::string>{"vm"})) << run;
}

// SIGTERM in the middle of a run stops the worker and merges the overlay
// back before the program ends.
TEST(BackupCommand, TerminatedRunLeavesTheMachineOnItsDisk) {
  Stand s;
  fs::path disk = s.add("vm", "running");
  // The fake stalls in blockcommit, so the signal lands while the overlay is still being merged;
  // the loop waits up to 30 seconds (3000 × 10 ms) for the marker file that shows the stall began.
  s.virt.slow("blockcommit");
  fs::path out = s.tmp / "out.txt";
  pid_t pid = spawn_zandrel({"backup", "--oneshot", "-n", "vm", "-d", s.backups.string(), "-s", "0"}, out);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3000 && !fs::exists(s.virt.dir() / "slow-blockcommit"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto t = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(15));
  std::string text = read_file(out);
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_TRUE(contains(text, "Terminating backup process")) << text;
  EXPECT_TRUE(contains(text, "Aborted!")) << text;
  EXPECT_TRUE(fs::is_empty(s.backups));
  // The stored domain still points at the original disk and the snapshot overlay is gone, so the
  // machine runs from its own image again.
  EXPECT_TRUE(contains(s.virt.stored_domain_xml("vm"), "<source file='" + disk.string() + "'"));
  EXPECT_FALSE(fs::exists(s.images / "vm.backup_snap"));
}

TEST(BackupDecryptCommand, FilesAndDirectories) {
  Stand s;
  fs::path dir = s.tmp / "run" / "vm";
  fs::create_directories(dir / "sub");
  auto encrypt = [&](const std::string& content, const fs::path& to) {
    write_file(s.tmp / "plain", content);
    auto r = run_program({"openssl", "enc", "-aes-128-cfb", "-K", kKeyHex, "-iv", kIvHex, "-in", (s.tmp / "plain").string(),
                          "-out", to.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  encrypt("<domain/>", dir / "domain.xml.encrypted");
  encrypt(std::string(300000, 'd'), dir / "disk.qcow2.encrypted");
  encrypt("no suffix", dir / "notes");
  encrypt("fresh", dir / "old.encrypted");
  // old.encrypted decrypts to "fresh" as well, so the only requirement here is that the existing
  // file is unchanged.
  write_file(dir / "old", "fresh");  // decrypted earlier: left as it is

  auto r = s.run({"backup-decrypt", dir.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir / "domain.xml"), "<domain/>");
  EXPECT_EQ(read_file(dir / "disk.qcow2"), std::string(300000, 'd'));
  // notes has no .encrypted suffix, yet it is decrypted in place.
  EXPECT_EQ(read_file(dir / "notes"), "no suffix");
  EXPECT_EQ(read_file(dir / "old"), "fresh");
  EXPECT_TRUE(fs::exists(dir / "disk.qcow2.encrypted"));
  EXPECT_TRUE(contains(r.out, "The " + (dir / "disk.qcow2.encrypted").string() + " file has been decrypted.")) << r.out;
  // The sub folder is never mentioned, so a directory argument is not walked recursively.
  EXPECT_FALSE(contains(r.out, (dir / "sub").string())) << r.out;
  EXPECT_EQ(s.entries(dir), (std::vector<std::string>{"disk.qcow2", "disk.qcow2.encrypted", "domain.xml",
                                                      "domain.xml.encrypted", "notes", "old", "old.encrypted", "sub"}));

  encrypt("single", s.tmp / "one.encrypted");
  r = s.run({"backup-decrypt", (s.tmp / "one.encrypted").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(s.tmp / "one"), "single");
  // Decrypting a single file prints exactly one line, naming the source.
  EXPECT_EQ(r.out, "The " + (s.tmp / "one.encrypted").string() + " file has been decrypted.\n");

  r = s.run({"backup-decrypt", (s.tmp / "missing").string()});
  // A path that does not exist is a usage error, status 2.
  EXPECT_EQ(r.status, 2);
  r = s.run({"backup-decrypt", (s.tmp / "one.encrypted").string()}, {.unset_env = {"CRV_DEV_BACKUP_KEY"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Define environment variables CRV_DEV_BACKUP_KEY and CRV_DEV_BACKUP_IV.")) << r.err;
}

// The run directory is removed once its archive is there, so the archive
// must be on disk before it takes its name, not only in the page cache.
TEST(BackupCommand, CompressedRunIsSyncedBeforeItsDirectoryGoes) {
  // strace -f follows child processes and -y prints the path behind each descriptor, so the
  // archive and run directory can be recognised in the trace.
  Stand s;
  s.add("vm", "running");
  fs::path trace = s.tmp / "trace";
  RunOptions opts;
  opts.env = {{"CRV_DEV_BACKUP_KEY", "key-of-test"}, {"CRV_DEV_BACKUP_IV", "iv-of-test"},
              {"HOME", (s.tmp / "home").string()}, {"NO_COLOR", "1"}};
  auto r = run_program({"strace", "-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlinkat,rmdir", "-o",
                        trace.string(), testing_support::zandrel_binary().string(), "backup", "--oneshot", "-d",
                        s.backups.string(), "-s", "0", "-c", "-e"},
                       opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  std::istringstream in(read_file(trace));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Returns the index of the first matching trace line, or lines.size() when nothing matches, so a
  // missing sync makes synced not less than named and fails.
  auto first = [&](const std::regex& re) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (std::regex_search(lines[i], re)) return i;
    return lines.size();
  };
  // Matches a successful fsync or fdatasync on a descriptor whose path ends in .tar.gz.part.
  size_t synced = first(std::regex(R"(f(data)?sync\(\d+<[^>]*\.tar\.gz\.part>\) = 0)"));
  size_t named = first(std::regex(R"(rename.*\.tar\.gz\.part.*\.tar\.gz")"));
  // Matches the removal of the vm entry inside the timestamped run directory.
  size_t removed = first(std::regex(R"((unlinkat|rmdir)\(.*\d{4}(-\d{2}){5}/vm)"));
  ASSERT_LT(named, lines.size()) << read_file(trace);
  EXPECT_LT(synced, named) << read_file(trace);
  EXPECT_LT(named, removed) << read_file(trace);
}

// Rotation removes the oldest run after this one, so an uncompressed run,
// plain or encrypted, is on disk before the command ends.
TEST(BackupCommand, UncompressedRunIsSyncedBeforeItEnds) {
  // Both the plain and the encrypted pass must successfully sync the vm.qcow2 file and the run
  // directory itself; syncing a directory makes its entries durable.
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    Stand s;
    s.add("vm", "stopped");
    fs::path trace = s.tmp / "trace";
    RunOptions opts;
    opts.env = {{"CRV_DEV_BACKUP_KEY", "key-of-test"}, {"CRV_DEV_BACKUP_IV", "iv-of-test"},
                {"HOME", (s.tmp / "home").string()}, {"NO_COLOR", "1"}};
    std::vector<std::string> argv{"strace", "-f", "-y", "-e", "trace=fsync,fdatasync", "-o", trace.string(),
                                  testing_support::zandrel_binary().string(), "backup", "--oneshot", "-d",
                                  s.backups.string(), "-s", "0"};
    if (encrypted) argv.push_back("-e");
    auto r = run_program(argv, opts);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string text = read_file(trace);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(f(data)?sync\(\d+<[^>]*/vm/vm\.qcow2[^>]*>\) = 0)"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(fsync\(\d+<[^>]*\d{4}(-\d{2}){5}>\) = 0)"))) << text;
  }
}

// A FIFO would block the reader forever, and a link in a directory may lead
// anywhere: a single one is refused, in a directory they are skipped with a
// warning and nothing outside is read or written.
TEST(BackupDecryptCommand, OnlyRegularFilesAreRead) {
  Stand s;
  ASSERT_EQ(::mkfifo((s.tmp / "f.encrypted").c_str(), 0600), 0);
  // The timeout bounds the hang that would follow if the program opened the FIFO for reading.
  auto r = s.run({"backup-decrypt", (s.tmp / "f.encrypted").string()}, {.timeout_seconds = 20});
  // A single non-regular file exits with 1, whereas a directory containing such entries still
  // exits with 0 and just warns.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "is not a regular file")) << r.out << r.err;

  fs::path dir = s.tmp / "run";
  fs::create_directories(dir);
  write_file(s.tmp / "outside.encrypted", "outside");
  // The relative target resolves to tmp/outside.encrypted, outside the directory being decrypted.
  fs::create_symlink("../outside.encrypted", dir / "l.encrypted");
  ASSERT_EQ(::mkfifo((dir / "p.encrypted").c_str(), 0600), 0);
  ASSERT_EQ(run_program({"openssl", "enc", "-aes-128-cfb", "-K", kKeyHex, "-iv", kIvHex, "-in",
                         (s.tmp / "outside.encrypted").string(), "-out", (dir / "a.encrypted").string()})
                .status,
            0);
  r = s.run({"backup-decrypt", dir.string()}, {.timeout_seconds = 20});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir / "a"), "outside");
  for (const char* name : {"l.encrypted", "p.encrypted"})
    EXPECT_TRUE(contains(r.out, "Skipping " + (dir / name).string() + ": not a regular file")) << r.out;
  EXPECT_EQ(s.entries(dir), (std::vector<std::string>{"a", "a.encrypted", "l.encrypted", "p.encrypted"}));
  // The link's target is unchanged, and the entry list above shows no plain "l" or "p" was
  // written.
  EXPECT_EQ(read_file(s.tmp / "outside.encrypted"), "outside");
}

// Ctrl-C, SIGTERM or SIGHUP in the middle of a decryption leave neither the
// temporary file nor a partial plain file.
TEST(BackupDecryptCommand, InterruptLeavesNoPartialOutput) {
  Stand s;
  const fs::path enc = s.tmp / "big.encrypted";
  {
    int fd = ::open(enc.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // A sparse 1 GiB file keeps decryption running long enough for the signal to arrive while
    // big.tmp exists.
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fs::path out = s.tmp / "out.txt";
    pid_t pid = spawn_zandrel({"backup-decrypt", enc.string()}, out,
                              {{"CRV_DEV_BACKUP_KEY", "key-of-test"}, {"CRV_DEV_BACKUP_IV", "iv-of-test"}});
    ASSERT_GT(pid, 0);
    // big.tmp appearing means decryption has started. The signal is sent and the child reaped even
    // on timeout, so no process is left behind before the assertion.
    bool started = wait_until([&] { return fs::exists(s.tmp / "big.tmp"); }, 30);
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << read_file(out);
    // SIGINT ends with exit status 1, whereas SIGTERM and SIGHUP end the process by the same
    // signal.
    if (sig == SIGINT) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
    // Only the four starting entries remain: neither big.tmp nor a plain "big" is left. out.txt is
    // truncated on each pass.
    EXPECT_EQ(s.entries(s.tmp.path()), (std::vector<std::string>{"backups", "big.encrypted", "images", "out.txt"}));
  }
}

// A scheduled backup sleeps most of the time, often with its output going
// to a log file: what it printed is there before each sleep, and a stop
// signal during the sleep ends it at once with nothing lost.
TEST(BackupCommand, ScheduleOutputReachesTheLogBeforeEachSleep) {
  struct Case {
    std::string offset;
    std::string last_line;  // printed just before the sleep that gets the signal
    int sig;
  };
  // With a 1h offset the signal comes during the first wait. With 1m a run happens first, -r 1
  // rotates away the planted older run, and the signal comes during the sleep after "was rotated".
  for (const Case& c : std::vector<Case>{{"1h", "Next backup at: ", SIGTERM}, {"1m", "was rotated", SIGINT}}) {
    SCOPED_TRACE(c.offset);
    Stand s;
    s.add("vm", "running");
    // An older run folder is planted so that rotation has something to remove.
    fs::create_directories(s.backups / "2020-01-01-00-00-00");
    fs::path out = s.tmp / "log.txt";
    // One minute lasts 1.5 seconds, one day an hour.
    pid_t pid = spawn_zandrel({"backup", "-p", "1d", "-o", c.offset, "-d", s.backups.string(), "-s", "0", "-r", "1", "-n", "vm"},
                              out, {{"HOME", (s.tmp / "home").string()}, {"ZANDREL_PAUSE_SCALE", "0.025"}});
    ASSERT_GT(pid, 0);
    // The log file is read from outside the process, so seeing the line there shows it was flushed
    // before the sleep, not held in a buffer.
    bool logged = wait_until([&] { return contains(read_file(out), c.last_line); }, 60);
    auto t = std::chrono::steady_clock::now();
    ::kill(pid, c.sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text = read_file(out);
    EXPECT_TRUE(logged) << text;
    // Ending within 10 seconds shows the sleep was cut short rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << text;
    EXPECT_TRUE(contains(text, "Current time: ")) << text;
    EXPECT_TRUE(contains(text, c.last_line)) << text;
    EXPECT_TRUE(contains(text, "Aborted!")) << text;
  }
}
