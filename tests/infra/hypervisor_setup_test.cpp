// Preparing a host as a hypervisor, against recording fakes of sudo, the
// package and service tools and virsh, on a scratch copy of the host's files
// (cat, tee, mkdir, mv and unzip are the real ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_libvirt.hpp"
#include "infra/host/hypervisor_setup.hpp"
#include "utils/digest.hpp"
#include "utils/errors.hpp"

using namespace zandrel;
using namespace zandrel::host;
using testing_support::FakeLibvirt;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kRomBase = "https://roms.example/ipxe";
const std::string kPackerUrl = "https://mirror.example/packer/1.9.2/packer_1.9.2_linux_amd64.zip";
const std::string kPackages =
    "qemu-system-x86 qemu-system-modules-spice qemu-utils libvirt-daemon-system libvirt-dev genisoimage unzip";

// Records every message, prefixed by its level except for info, so tests can compare the whole log
// or look up one exact line.
struct Lines : AbstractLogger {
  std::vector<std::string> lines;
  void error(const std::string& m) override { lines.push_back("error: " + m); }
  void warning(const std::string& m) override { lines.push_back("warning: " + m); }
  void info(const std::string& m) override { lines.push_back(m); }
  void important(const std::string& m) override { lines.push_back("important: " + m); }
  bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// A scratch host: a Debian os-release and a libvirt daemon configuration.
struct ScratchHost {
  // root is declared before paths, so the temporary folder exists before HostPaths::under builds
  // paths inside it.
  TempDir root;
  HostPaths paths = HostPaths::under(root.path());
  // The default configuration has listen_tcp commented out and listen_addr written without spaces,
  // which exercises how setup decides a line is already present.
  ScratchHost(const std::string& conf = "# libvirtd\n#listen_tcp = 1\nlisten_addr=\"0.0.0.0\"\n") {
    // Cleared so that the test can show the variable appears only on the package install call.
    unsetenv("DEBIAN_FRONTEND");  // only the package installation sets it
    fs::create_directories(paths.libvirtd_conf.parent_path());
    fs::create_directories(paths.rom_file.parent_path());
    fs::create_directories(paths.bin_dir);
    write_file(paths.os_release, "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    write_file(paths.libvirtd_conf, conf);
  }
  HypervisorSetup setup() const {
    // Only the paths and download URLs are set; digest, users and flags keep their defaults unless
    // a test sets them.
    HypervisorSetup s;
    s.paths = paths;
    s.rom_base_url = kRomBase;
    s.packer_url = kPackerUrl;
    return s;
  }
  // Recorded lines with the scratch root taken out, as on a real host.
  std::vector<std::string> real(std::vector<std::string> lines) const {
    for (auto& l : lines)
      for (size_t at; (at = l.find(root.path().string())) != std::string::npos;) l.erase(at, root.path().string().size());
    return lines;
  }
};

// A packer release archive whose program prints its version; returns its digest.
std::string serve_packer(FakeLibvirt& lv, const TempDir& downloads) {
  TempDir work;
  write_file(work / "packer", "#!/bin/sh\necho 1.9.2\n");
  fs::permissions(work / "packer", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Python's zipfile writes the archive under the fixed name PACKER_ARCHIVE, with the program
  // stored as "packer" so that unzip produces the file the setup moves.
  auto r = run_program({"python3", "-c",
                        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.write(sys.argv[2], 'packer')\nz.close()",
                        (downloads / PACKER_ARCHIVE).string(), (work / "packer").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  lv.serve_downloads(downloads.path());
  // The test pins this digest, so the served archive passes the checksum check.
  return file_sha256_hex(downloads / PACKER_ARCHIVE);
}

}  // namespace

TEST(HypervisorSetup, FreshHostAsUserUnderSudo) {
  FakeLibvirt lv;
  ScratchHost host;
  TempDir downloads;
  auto s = host.setup();
  s.packer_sha256 = serve_packer(lv, downloads);
  s.user = "alice";
  // Both the user and the environment's user are added to the groups, each with its own pair of
  // usermod calls.
  s.env_user = "bob";
  s.install_packer = true;
  Lines log;
  prepare_hypervisor(s, log);

  // The whole sudo sequence in order, beginning with the non-interactive privilege probe and
  // ending with the packer version check.
  const std::vector<std::string> steps = {
      "-n true",
      "apt-get update",
      "apt-get install -y " + kPackages,
      "usermod -a -G libvirt alice",
      "usermod -a -G kvm alice",
      "usermod -a -G libvirt bob",
      "usermod -a -G kvm bob",
      "virsh pool-list --all",
      "virsh pool-define-as default dir --target /var/lib/libvirt/images",
      "virsh pool-build default",
      "virsh pool-start default",
      "virsh pool-autostart default",
      "wget -O /usr/share/qemu/1af41041.rom --timeout=30 " + kRomBase + "/latest/1af41041.rom",
      "cat /etc/libvirt/libvirtd.conf",
      "tee /etc/libvirt/libvirtd.conf",
      "systemctl stop libvirtd",
      "systemctl enable --now libvirtd-tcp.socket",
      "systemctl start libvirtd",
      "mkdir -p /opt/packer",
      "wget " + kPackerUrl + " -P /opt/packer",
      "unzip /opt/packer/packer_1.9.2_linux_amd64.zip -d /opt/packer",
      "mv /opt/packer/packer /usr/local/bin/",
      "/usr/local/bin/packer -version",
  };
  EXPECT_EQ(host.real(lv.sudo_calls()), steps);
  // The package installation runs non-interactively.
  EXPECT_EQ(lv.host_calls()[1], "DEBIAN_FRONTEND=noninteractive apt-get install -y " + kPackages);
  EXPECT_TRUE(fs::exists(host.paths.rom_file));
  EXPECT_TRUE(fs::exists(host.paths.bin_dir / "packer"));
  // A commented-out line counts as present; one with other spacing does not.
  EXPECT_EQ(read_file(host.paths.libvirtd_conf),
            "# libvirtd\n#listen_tcp = 1\nlisten_addr=\"0.0.0.0\"\n\nlisten_addr = \"0.0.0.0\"\nauth_tcp = \"none\"");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Installing required packages...", "Adding user to required groups...",
                           "Adding user alice to libvirt and kvm groups", "Adding user bob to libvirt and kvm groups",
                           "Setting up storage pool...", "Checking ROM file...", "Configuring libvirt...",
                           "Configuring packer...", "important: Hypervisor environment initialized successfully"}));
}

// A pool, a ROM file and full libvirt settings already exist, so the pool, ROM and configuration
// steps are skipped. As root, commands run without sudo.
TEST(HypervisorSetup, PreparedHostAsRootRepeatsOnlyPackagesAndGroups) {
  FakeLibvirt lv;
  lv.add_pool("default");
  const std::string conf = "listen_tcp = 1\nlisten_addr = \"0.0.0.0\"\nauth_tcp = \"none\"\n";
  ScratchHost host(conf);
  write_file(host.paths.rom_file, "rom");
  auto s = host.setup();
  s.as_root = true;
  s.user = "root";
  s.env_user = "root";
  Lines log;
  prepare_hypervisor(s, log);

  EXPECT_TRUE(lv.sudo_calls().empty());
  EXPECT_EQ(host.real(lv.host_calls()),
            (std::vector<std::string>{"apt-get update", "DEBIAN_FRONTEND=noninteractive apt-get install -y " + kPackages,
                                      "usermod -a -G libvirt root", "usermod -a -G kvm root", "systemctl stop libvirtd",
                                      "systemctl enable --now libvirtd-tcp.socket", "systemctl start libvirtd"}));
  // Only the pool listing reaches virsh; with the pool present, none of define, build, start or
  // autostart runs.
  EXPECT_EQ(lv.calls(), std::vector<std::string>{"pool-list --all"});
  EXPECT_EQ(read_file(host.paths.libvirtd_conf), conf);
  EXPECT_TRUE(log.has("ROM file " + host.paths.rom_file.string() + " already exists"));
  EXPECT_TRUE(log.has("Adding user root to libvirt and kvm groups"));
  // The user and the environment's user are both root, and they are handled as one, so the group
  // message appears exactly once.
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Adding user root to libvirt and kvm groups"), 1);
}

TEST(HypervisorSetup, DebianLikeHosts) {
  struct Case {
    std::string os_release;
    bool debian_version;
    bool like;
  };
  const Case cases[] = {{"NAME=\"Ubuntu\"\n", false, true},
                        {"PRETTY_NAME=\"Kali GNU/Linux Rolling\"\n", false, true},
                        {"NAME=\"Fedora Linux\"\n", true, true},
                        {"NAME=\"Fedora Linux\"\n", false, false}};
  for (const auto& c : cases) {
    ScratchHost host;
    write_file(host.paths.os_release, c.os_release);
    // A debian_version file alone is enough for a Fedora os-release to count as Debian-like.
    if (c.debian_version) write_file(host.paths.debian_version, "12.5\n");
    EXPECT_EQ(is_debian_like(host.paths), c.like) << c.os_release;
  }
}

// A mirror serving another archive than the pinned one: it is removed before
// anything unpacks or runs it.
TEST(HypervisorSetup, PackerArchiveWithAnotherDigestIsRemovedUnrun) {
  FakeLibvirt lv;
  ScratchHost host;
  TempDir downloads;
  std::string digest = serve_packer(lv, downloads);
  auto s = host.setup();
  s.install_packer = true;
  // A digest that differs from the served archive's, so the check must fail.
  s.packer_sha256 = std::string(64, '0');
  Lines log;
  try {
    prepare_hypervisor(s, log);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Checksum mismatch for " + (host.paths.packer_dir / PACKER_ARCHIVE).string() +
                                         ": expected SHA-256 " + s.packer_sha256 + ", got " + digest +
                                         "; the archive was removed");
  }
  auto calls = host.real(lv.sudo_calls());
  // Removing the archive is the last sudo call, so neither unzip nor the program ran.
  EXPECT_EQ(calls.back(), "rm -f /opt/packer/" + std::string(PACKER_ARCHIVE));
  EXPECT_FALSE(fs::exists(host.paths.packer_dir / PACKER_ARCHIVE));
  EXPECT_FALSE(fs::exists(host.paths.bin_dir / "packer"));
}

TEST(HypervisorSetup, FailuresStopWhereTheyHappen) {
  struct Case {
    std::string name;
    std::function<void(FakeLibvirt&, ScratchHost&)> arrange;
    std::string error;       // start of the message
    // An empty last_call means the failure came before any sudo call.
    std::string last_call;   // the last sudo line recorded ("" for none)
  };
  const Case cases[] = {
      {"not Debian-like",
       [](FakeLibvirt&, ScratchHost& h) { write_file(h.paths.os_release, "NAME=\"Fedora Linux\"\n"); },
       "This command is only supported on Debian-based systems.", ""},
      {"no sudo rights", [](FakeLibvirt& lv, ScratchHost&) { lv.deny_sudo(); },
       "Failed to obtain sudo privileges. Aborting.", "-v"},
      {"package install", [](FakeLibvirt& lv, ScratchHost&) { lv.fail_host("apt-get"); },
       "Command failed: ['sudo', 'apt-get', 'update']\nError: E: Unable to locate package", "apt-get update"},
      {"pool list", [](FakeLibvirt& lv, ScratchHost&) { lv.fail("pool-list"); },
       "Error has occurred during shell command execution: error: injected failure of pool-list", "virsh pool-list --all"},
      {"ROM download", [](FakeLibvirt& lv, ScratchHost&) { lv.fail_host("wget"); },
       "Command failed: ['sudo', 'wget', '-O'", "wget -O /usr/share/qemu/1af41041.rom --timeout=30 " + kRomBase + "/latest/1af41041.rom"},
      {"unreadable configuration", [](FakeLibvirt&, ScratchHost& h) { fs::remove(h.paths.libvirtd_conf); },
       "Command failed: ['sudo', 'cat'", "cat /etc/libvirt/libvirtd.conf"},
  };
  for (const auto& c : cases) {
    FakeLibvirt lv;
    ScratchHost host;
    c.arrange(lv, host);
    Lines log;
    try {
      prepare_hypervisor(host.setup(), log);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      // rfind with position 0 checks that the message starts with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.name << ": " << e.what();
    }
    auto calls = host.real(lv.sudo_calls());
    EXPECT_EQ(calls.empty() ? "" : calls.back(), c.last_call) << c.name;
    EXPECT_FALSE(log.has("important: Hypervisor environment initialized successfully")) << c.name;
    // The sudo warning is logged only when the privilege check fails.
    EXPECT_EQ(log.has("warning: Sudo privileges are required to proceed."), c.name == "no sudo rights") << c.name;
  }
}
