/*
 * Prepares a Debian-like host as a hypervisor. prepare_hypervisor checks the distribution first,
 * then a private Steps object runs every step in a fixed order against one HypervisorSetup. Each
 * step calls run_command with argument vectors. The helper host() checks every command and passes
 * !as_root as its fourth argument, so the first failure throws and the remaining steps are
 * skipped. The free functions supply the fixed package, group and configuration-line lists, plus
 * the path and text helpers that the steps use.
 */
#include "infra/host/hypervisor_setup.hpp"

#include <fstream>
#include <iterator>

#include "utils/digest.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel::host {

namespace fs = std::filesystem;

// Function-local statics are built on the first call and then shared by reference.
const std::vector<std::string>& required_packages() {
  static const std::vector<std::string> p = {"qemu-system-x86",       "qemu-system-modules-spice", "qemu-utils",
                                             "libvirt-daemon-system", "libvirt-dev",               "genisoimage",
                                             "unzip"};
  return p;
}

const std::vector<std::string>& libvirt_groups() {
  static const std::vector<std::string> g = {"libvirt", "kvm"};
  return g;
}

const std::vector<std::string>& libvirtd_lines() {
  static const std::vector<std::string> l = {"listen_tcp = 1", "listen_addr = \"0.0.0.0\"", "auth_tcp = \"none\""};
  return l;
}

// relative_path() drops the leading slash so the join does not discard root. For example,
// under("/tmp/h") turns "/etc/os-release" into "/tmp/h/etc/os-release". Appending an absolute path
// instead would replace root entirely.
HostPaths HostPaths::under(const fs::path& root) {
  HostPaths p;
  for (fs::path* f : {&p.os_release, &p.debian_version, &p.rom_file, &p.libvirtd_conf, &p.packer_dir, &p.bin_dir})
    *f = root / f->relative_path();
  return p;
}

// An unreadable os-release reads as empty text and falls through to the debian_version test. Any
// substring match counts, so "Ubuntu" anywhere in the file is enough.
bool is_debian_like(const HostPaths& paths) {
  std::ifstream in(paths.os_release);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* name : {"Debian", "Ubuntu", "Kali"})
    if (text.find(name) != std::string::npos) return true;
  std::error_code ec;
  return fs::exists(paths.debian_version, ec);
}

// Example: a configuration holding only "listen_tcp = 1" keeps that line and gains the address and
// auth lines, each on a new line. Text that already holds all three lines comes back unchanged.
std::string with_required_lines(std::string conf) {
  // A substring test on the whole text: a commented-out form counts as present.
  for (const auto& line : libvirtd_lines())
    if (conf.find(line) == std::string::npos) conf += "\n" + line;
  return conf;
}

namespace {

class Steps {
public:
  Steps(const HypervisorSetup& s, AbstractLogger& log) : s_(s), log_(log) {}

  // Privileges come first so the sudo commands of all later steps can run without failing on a
  // password prompt.
  void run() {
    privileges();
    packages();
    groups();
    storage_pool();
    rom_file();
    libvirt_listener();
    if (s_.install_packer) packer();
    log_.important("Hypervisor environment initialized successfully");
  }

private:
  // Every command is checked: a failure ends the preparation.
  CommandOutput host(const std::vector<std::string>& argv,
                     const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                     const std::optional<std::string>& input = std::nullopt) {
    return run_command(argv, true, env, !s_.as_root, input);
  }

  void privileges() {
    // Root needs no sudo rights, and a host without sudo must not stop it.
    if (s_.as_root) return;
    // sudo -n true succeeds only when no password is needed or one is cached. Otherwise sudo -v
    // prompts once and refreshes the cached credentials for the commands that follow.
    if (run_command(std::vector<std::string>{"sudo", "-n", "true"}, false).exit_code == 0) return;
    log_.warning("Sudo privileges are required to proceed.");
    if (run_command(std::vector<std::string>{"sudo", "-v"}, false).exit_code != 0)
      throw HostSetupError("Failed to obtain sudo privileges. Aborting.");
  }

  void packages() {
    log_.info("Installing required packages...");
    host({"apt-get", "update"});
    std::vector<std::string> install = {"apt-get", "install", "-y"};
    install.insert(install.end(), required_packages().begin(), required_packages().end());
    // DEBIAN_FRONTEND=noninteractive keeps package configuration from stopping to ask questions
    // during the install.
    host(install, std::map<std::string, std::string>{{"DEBIAN_FRONTEND", "noninteractive"}});
  }

  void groups() {
    log_.info("Adding user to required groups...");
    std::vector<std::string> users;
    if (s_.user) users.push_back(*s_.user);
    // The $USER account is added unless it is empty or equals --user, so no account is processed
    // twice. With user "ops" and env_user "ops", only "ops" is added.
    if (s_.env_user && !s_.env_user->empty() && (!s_.user || *s_.user != *s_.env_user)) users.push_back(*s_.env_user);
    for (const auto& u : users) {
      log_.info("Adding user " + u + " to libvirt and kvm groups");
      for (const auto& g : libvirt_groups()) host({"usermod", "-a", "-G", g, u});
    }
  }

  void storage_pool() {
    log_.info("Setting up storage pool...");
    // The check is a substring test: if pool_name appears anywhere in virsh's listing, no pool
    // command runs.
    auto listed = runsh("virsh pool-list --all", !s_.as_root);
    std::string text = listed->raise_on_result().output();
    if (text.find(s_.pool_name) != std::string::npos) return;
    const std::string& p = s_.pool_name;
    // The order is define, build, start, autostart, and each command acts on the pool that the
    // previous one set up.
    host({"virsh", "pool-define-as", p, "dir", "--target", POOL_TARGET});
    host({"virsh", "pool-build", p});
    host({"virsh", "pool-start", p});
    host({"virsh", "pool-autostart", p});
  }

  void rom_file() {
    log_.info("Checking ROM file...");
    std::string rom = s_.paths.rom_file.string();
    std::error_code ec;
    if (fs::exists(s_.paths.rom_file, ec)) {
      log_.info("ROM file " + rom + " already exists");
      return;
    }
    // One argument each: the version is never read by a shell.
    host({"wget", "-O", rom, "--timeout=30", s_.rom_base_url + "/" + s_.romfile_version + "/1af41041.rom"});
  }

  void libvirt_listener() {
    log_.info("Configuring libvirt...");
    std::string conf = s_.paths.libvirtd_conf.string();
    // Reading with cat and writing with tee both go through host(), so both run under sudo when
    // as_root is off. tee receives the new text on standard input.
    std::string text = host({"cat", conf}).out;
    host({"tee", conf}, std::nullopt, with_required_lines(text));
    // libvirtd is stopped before the TCP socket unit is enabled, and it is started again
    // afterwards.
    host({"systemctl", "stop", "libvirtd"});
    host({"systemctl", "enable", "--now", "libvirtd-tcp.socket"});
    host({"systemctl", "start", "libvirtd"});
  }

  void packer() {
    log_.info("Configuring packer...");
    // This check runs without sudo and unchecked, so a packer already on the user's PATH skips the
    // whole step.
    if (run_command(std::vector<std::string>{"which", "packer"}, false).exit_code == 0) {
      log_.info("Packer is already installed");
      return;
    }
    std::string dir = s_.paths.packer_dir.string();
    std::string bin = s_.paths.bin_dir.string();
    host({"mkdir", "-p", dir});
    // wget -P keeps the file name from the URL, so packer_url must end in PACKER_ARCHIVE for the
    // checksum and unzip paths to find the file.
    host({"wget", s_.packer_url, "-P", dir});
    check_packer_archive(dir + "/" + PACKER_ARCHIVE);
    host({"unzip", dir + "/" + PACKER_ARCHIVE, "-d", dir});
    host({"mv", dir + "/packer", bin + "/"});
    // Running the moved binary through host() confirms that it executes; a non-zero exit throws.
    host({bin + "/packer", "-version"});
  }

  // The archive is unpacked and run as root: anything but the pinned digest
  // is removed before it can be.
  void check_packer_archive(const std::string& archive) {
    // The hex digests are compared case-insensitively. On a mismatch, the archive is removed
    // through host() before the error is raised.
    std::string actual = file_sha256_hex(archive);
    if (to_lower(actual) == to_lower(s_.packer_sha256)) return;
    host({"rm", "-f", archive});
    throw HostSetupError("Checksum mismatch for " + archive + ": expected SHA-256 " + s_.packer_sha256 + ", got " +
                       actual + "; the archive was removed");
  }

  const HypervisorSetup& s_;
  AbstractLogger& log_;
};

}  // namespace

void prepare_hypervisor(const HypervisorSetup& setup, AbstractLogger& log) {
  // The distribution check runs before any command, so nothing is changed on a host that fails it.
  if (!is_debian_like(setup.paths)) throw HostSetupError("This command is only supported on Debian-based systems.");
  Steps(setup, log).run();
}

}  // namespace zandrel::host
