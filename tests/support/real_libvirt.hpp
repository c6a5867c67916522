// The host's own libvirt for the tier that checks what the fake virsh
// cannot: that libvirt accepts and runs what the program asks. One object
// per test process:
// - `unavailable()` says why the tier cannot run here (not root, a tool or
//   the firmware missing, the daemons would not start); before saying so it
//   starts virtlogd and libvirtd when none runs and they can start.
// - Every object the tier makes carries `prefix()`: domains (the machine
//   prefix), networks, the storage pool, the config-drive copies. At the end
//   exactly those are deleted, by a watcher process that also does it when
//   the tests die, and nothing else is touched.
// Header-only; needs root.
#pragma once

#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class RealLibvirt {
public:
  RealLibvirt() {
    std::random_device rd;
    char id[16];
    std::snprintf(id, sizeof id, "%06x", rd() & 0xffffff);
    prefix_ = std::string("zt") + id + "-";
    reason_ = check_host();
    if (!reason_.empty()) return;
    // qemu runs as its own user: it must reach the pool and images.
    chmod(work_.path().c_str(), 0755);
    drives_dir_existed_ = fs::exists(CONFIG_DRIVES);
    start_watcher();
    fs::create_directories(pool_dir());
    auto defined = virsh({"pool-define-as", pool(), "dir", "--target", pool_dir().string()});
    auto started = virsh({"pool-start", pool()});
    if (defined.status != 0 || started.status != 0) reason_ = "cannot make a storage pool: " + defined.err + started.err;
  }
  ~RealLibvirt() { finish(); }
  RealLibvirt(const RealLibvirt&) = delete;
  RealLibvirt& operator=(const RealLibvirt&) = delete;

  // "" when the tier can run.
  const std::string& unavailable() const { return reason_; }
  const std::string& prefix() const { return prefix_; }
  std::string pool() const { return prefix_ + "pool"; }
  fs::path pool_dir() const { return work_ / "pool"; }
  // A folder qemu can read, removed at the end.
  const fs::path& work() const { return work_.path(); }

  // A /24 that no route of the host covers yet, a new one on every call.
  std::string free_cidr() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      uint32_t net = (10u << 24) | ((200 + rng() % 50) << 16) | ((rng() % 256) << 8);
      if (taken_.count(net) || routed(net)) continue;
      taken_.insert(net);
      in_addr a{htonl(net)};
      return std::string(inet_ntoa(a)) + "/24";
    }
    throw std::runtime_error("no free /24 in 10.200.0.0/10");
  }

  static RunResult virsh(std::vector<std::string> args) {
    args.insert(args.begin(), "virsh");
    RunOptions o;
    o.timeout_seconds = 60;
    return run_program(args, o);
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      auto b = l.find_first_not_of(" \t"), e = l.find_last_not_of(" \t\r");
      if (b != std::string::npos) out.push_back(l.substr(b, e - b + 1));
    }
    return out;
  }
  // The tier's domains and networks that exist now.
  std::vector<std::string> domains() const { return own(lines(virsh({"list", "--all", "--name"}).out)); }
  std::vector<std::string> networks() const { return own(lines(virsh({"net-list", "--all", "--name"}).out)); }
  // The names of the volumes in the tier's pool.
  std::vector<std::string> volumes() const {
    auto all = lines(virsh({"pool-refresh", pool()}).status == 0 ? virsh({"vol-list", pool()}).out : "");
    std::vector<std::string> names;
    for (size_t i = 2; i < all.size(); ++i) names.push_back(all[i].substr(0, all[i].find(' ')));
    return names;
  }

  static constexpr const char* CONFIG_DRIVES = "/var/lib/zandrel/config-drives";

  // Deletes the tier's objects now (the watcher's work); idempotent.
  void finish() {
    if (watcher_ <= 0) return;
    close(watch_fd_);
    waitpid(watcher_, nullptr, 0);
    watcher_ = -1;
  }

private:
  static bool on_path(const std::string& tool) {
    return run_program({"sh", "-c", "command -v \"$0\" >/dev/null", tool}).status == 0;
  }
  static bool responds() {
    RunOptions o;
    o.timeout_seconds = 10;
    return run_program({"virsh", "-c", "qemu:///system", "list", "--name"}, o).status == 0;
  }

  std::string check_host() {
    if (geteuid() != 0) return "needs root";
    for (const char* tool : {"virsh", "libvirtd", "virtlogd", "qemu-system-x86_64", "qemu-img", "qemu-io", "dnsmasq",
                             "sudo", "isoinfo", "genisoimage"})
      if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/deps.sh installs it)";
    for (const char* file : {"/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"})
      if (!fs::exists(file)) return std::string(file) + " is missing (package ovmf)";
    if (run_program({"sudo", "-n", "true"}).status != 0) return "sudo -n does not work for this user";
    if (responds()) return "";
    // Each daemon is started only when none runs; -d detaches it.
    if (run_program({"pgrep", "-x", "virtlogd"}).status != 0) run_program({"virtlogd", "-d"});
    if (run_program({"pgrep", "-x", "libvirtd"}).status != 0) run_program({"libvirtd", "-d"});
    for (int i = 0; i < 40; ++i) {
      if (responds()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return "libvirtd does not answer and could not be started";
  }

  // Whether a route of the host overlaps the /24 at `net` (host order).
  static bool routed(uint32_t net) {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string iface, dest, gw, flags, refcnt, use, metric, mask;
      if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      uint32_t d = ntohl(static_cast<uint32_t>(std::stoul(dest, nullptr, 16)));
      uint32_t m = ntohl(static_cast<uint32_t>(std::stoul(mask, nullptr, 16)));
      if (m == 0) continue;  // the default route covers everything
      uint32_t common = m & 0xffffff00u;
      if ((d & common) == (net & common)) return true;
    }
    return false;
  }

  std::vector<std::string> own(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (n.rfind(prefix_, 0) == 0) out.push_back(n);
    return out;
  }
  // What the watcher does once the tests are done or dead.
  void clean_up() const {
    for (const auto& d : domains()) {
      virsh({"destroy", d});
      virsh({"undefine", "--nvram", "--snapshots-metadata", d});
    }
    for (const auto& n : networks()) {
      virsh({"net-destroy", n});
      virsh({"net-undefine", n});
    }
    virsh({"pool-destroy", pool()});
    virsh({"pool-undefine", pool()});
    std::error_code ec;
    if (fs::exists(CONFIG_DRIVES, ec)) {
      for (const auto& e : fs::directory_iterator(CONFIG_DRIVES, ec))
        if (e.path().filename().string().rfind(prefix_, 0) == 0) fs::remove(e.path(), ec);
      if (!drives_dir_existed_ && fs::is_empty(CONFIG_DRIVES, ec)) {
        fs::remove(CONFIG_DRIVES, ec);
        fs::remove(fs::path(CONFIG_DRIVES).parent_path(), ec);  // only when empty
      }
    }
    fs::remove_all(work_.path(), ec);
  }

  // A process of its own session that waits for this one to close the pipe
  // (at the end, or by dying), then cleans up.
  void start_watcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    watcher_ = fork();
    if (watcher_ == 0) {
      close(fds[1]);
      setsid();
      // Output of the tests' runner is not held open by the clean-up.
      int null_fd = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) dup2(null_fd, fd);
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      char c;
      while (read(fds[0], &c, 1) != 0) {
      }
      clean_up();
      _exit(0);
    }
    close(fds[0]);
    watch_fd_ = fds[1];
  }

  TempDir work_;
  std::string prefix_;
  std::string reason_;
  bool drives_dir_existed_ = true;
  std::set<uint32_t> taken_;
  pid_t watcher_ = -1;
  int watch_fd_ = -1;
};

}  // namespace testing_support
