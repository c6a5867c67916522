// The fakes of tests/support/bin (`virsh`, `sudo`, and the host tools
// `apt-get`, `usermod`, `systemctl`, `wget`) put first on PATH for the life
// of the object, with the fakes' state and call records in a fresh directory.
// Header-only so that only the tests that use it pay for it.
#pragma once

#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

class FakeLibvirt {
public:
  FakeLibvirt() {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", ((source_dir() / "tests/support/bin").string() + ":" + old_path_).c_str(), 1);
    setenv("ZANDREL_FAKE_VIRSH_DIR", state_.path().c_str(), 1);
    setenv("ZANDREL_CONFIG_DRIVES_DIR", (state_.path() / "config-drives").c_str(), 1);
    unsetenv("ZANDREL_FAKE_VIRSH_FAIL");
    unsetenv("ZANDREL_FAKE_VIRSH_NO_AGENT");
    setenv("ZANDREL_FAKE_HOST_LOG", (state_.path() / "host-calls").c_str(), 1);
    setenv("ZANDREL_FAKE_SUDO_LOG", (state_.path() / "sudo-calls").c_str(), 1);
    fs::create_directories(state_.path() / "pools");
    fs::create_directories(state_.path() / "networks");
  }
  ~FakeLibvirt() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ZANDREL_FAKE_VIRSH_DIR");
    unsetenv("ZANDREL_CONFIG_DRIVES_DIR");
    unsetenv("ZANDREL_FAKE_VIRSH_FAIL");
    unsetenv("ZANDREL_FAKE_VIRSH_SLOW");
    unsetenv("ZANDREL_FAKE_VIRSH_NO_AGENT");
    for (const char* v : {"ZANDREL_FAKE_HOST_LOG", "ZANDREL_FAKE_SUDO_LOG", "ZANDREL_FAKE_HOST_FAIL",
                          "ZANDREL_FAKE_SUDO_DENY", "ZANDREL_FAKE_WGET_DIR"})
      unsetenv(v);
  }
  FakeLibvirt(const FakeLibvirt&) = delete;
  FakeLibvirt& operator=(const FakeLibvirt&) = delete;

  const fs::path& dir() const { return state_.path(); }

  // A storage pool whose volumes live in a directory of the fake's state.
  // `type` "dir" gives file disks, anything else block disks.
  fs::path add_pool(const std::string& name = "default", const std::string& type = "dir",
                    long long capacity = 107374182400, long long available = 53687091200) {
    auto images = state_.path() / ("pool-" + name);
    fs::create_directories(images);
    write_file(state_.path() / "pools" / (name + ".xml"),
               "<pool type='" + type + "'>\n  <name>" + name + "</name>\n  <capacity unit='bytes'>" +
                   std::to_string(capacity) + "</capacity>\n  <allocation unit='bytes'>" +
                   std::to_string(capacity - available) + "</allocation>\n  <available unit='bytes'>" +
                   std::to_string(available) + "</available>\n  <target>\n    <path>" + images.string() +
                   "</path>\n  </target>\n</pool>\n");
    return images;
  }

  // A DHCP lease that `virsh net-dhcp-leases <network>` reports.
  void add_lease(const std::string& network, const std::string& mac, const std::string& ip_with_prefix,
                 const std::string& host = "-") {
    std::ofstream(state_.path() / "networks" / (network + ".leases"), std::ios::app)
        << mac << " " << ip_with_prefix << " " << host << "\n";
  }

  // A domain defined behind the program's back, in libvirt's own spelling.
  void add_domain(const std::string& name, const std::string& xml, const std::string& state = "shut off") {
    fs::create_directories(state_.path() / "domains");
    write_file(state_.path() / "domains" / (name + ".xml"), xml);
    write_file(state_.path() / "domains" / (name + ".state"), state + "\n");
  }
  std::string domain_state(const std::string& name) const {
    auto p = state_.path() / "domains" / (name + ".state");
    if (!fs::exists(p)) return "";
    auto s = read_file(p);
    return s.substr(0, s.find('\n'));
  }
  bool has_domain_file(const std::string& name) const { return fs::exists(state_.path() / "domains" / (name + ".xml")); }
  bool has_network_file(const std::string& name) const { return fs::exists(state_.path() / "networks" / (name + ".xml")); }
  std::string network_xml(const std::string& name) const { return read_file(state_.path() / "networks" / (name + ".xml")); }
  std::string stored_domain_xml(const std::string& name) const { return read_file(state_.path() / "domains" / (name + ".xml")); }

  // Subcommands that fail from now on ("define,net-start").
  void fail(const std::string& subcommands) { setenv("ZANDREL_FAKE_VIRSH_FAIL", subcommands.c_str(), 1); }
  // Domains whose guest agent does not answer: quiesced snapshots fail.
  void without_guest_agent() { setenv("ZANDREL_FAKE_VIRSH_NO_AGENT", "1", 1); }
  // Subcommands that hang for 30 seconds the first time they run.
  void slow(const std::string& subcommands) { setenv("ZANDREL_FAKE_VIRSH_SLOW", subcommands.c_str(), 1); }

  // Every virsh call so far, one space-joined line each.
  std::vector<std::string> calls() const { return lines_of("calls"); }
  // Every call of a host tool ("apt-get update"), and every sudo line.
  std::vector<std::string> host_calls() const { return lines_of("host-calls"); }
  std::vector<std::string> sudo_calls() const { return lines_of("sudo-calls"); }
  // Host tools ("apt-get,wget") that fail from now on.
  void fail_host(const std::string& tools) { setenv("ZANDREL_FAKE_HOST_FAIL", tools.c_str(), 1); }
  // sudo refuses `-n` and `-v`, as for a user without sudo rights.
  void deny_sudo() { setenv("ZANDREL_FAKE_SUDO_DENY", "1", 1); }
  // What the fake wget serves: files of this folder by their names.
  void serve_downloads(const fs::path& dir) { setenv("ZANDREL_FAKE_WGET_DIR", dir.c_str(), 1); }
  void clear_calls() const { fs::remove(state_.path() / "calls"); }

private:
  std::vector<std::string> lines_of(const char* file) const {
    std::vector<std::string> out;
    std::ifstream in(state_.path() / file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir state_;
  std::string old_path_;
};

// Runs the real virt-xml-validate on a document; "" when it validates, else
// its complaint.
inline std::string libvirt_schema_errors(const std::string& xml, const std::string& schema) {
  TempDir d;
  write_file(d / "doc.xml", xml);
  auto r = run_program({"virt-xml-validate", (d / "doc.xml").string(), schema});
  return r.status == 0 ? "" : r.out + r.err;
}

}  // namespace testing_support
