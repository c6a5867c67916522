// Preparing a Debian-like host as a hypervisor: packages, libvirt groups, a
// directory storage pool, the network-boot option ROM, libvirt's TCP
// listener and optionally packer. Every step runs outside tools with fixed
// command lines, under sudo unless the program runs as root; a failing
// command ends the preparation (the steps before it stay done).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "output/console.hpp"
#include "utils/errors.hpp"

namespace zandrel::host {

// The host cannot be prepared: not Debian-like, no sudo rights, a download
// that is not what was pinned.
class HostSetupError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

inline constexpr const char* POOL_TARGET = "/var/lib/libvirt/images";
inline constexpr const char* PACKER_VERSION = "1.9.2";
inline constexpr const char* PACKER_ARCHIVE = "packer_1.9.2_linux_amd64.zip";

const std::vector<std::string>& required_packages();
const std::vector<std::string>& libvirt_groups();
// The lines ensured in libvirt's daemon configuration.
const std::vector<std::string>& libvirtd_lines();

// The host files the preparation reads and writes.
struct HostPaths {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path debian_version = "/etc/debian_version";
  std::filesystem::path rom_file = "/usr/share/qemu/1af41041.rom";
  std::filesystem::path libvirtd_conf = "/etc/libvirt/libvirtd.conf";
  std::filesystem::path packer_dir = "/opt/packer";
  std::filesystem::path bin_dir = "/usr/local/bin";

  // The same layout below another root directory (a test's scratch host).
  static HostPaths under(const std::filesystem::path& root);
};

struct HypervisorSetup {
  std::string romfile_version = "latest";
  std::string pool_name = "default";
  bool install_packer = false;
  std::optional<std::string> user;       // --user
  std::optional<std::string> env_user;   // $USER
  bool as_root = false;                  // no "sudo" in front of commands
  std::string rom_base_url;              // "<base>/<version>/1af41041.rom"
  std::string packer_url;                // the archive's download address
  std::string packer_sha256;             // the archive's digest, checked before unpacking
  HostPaths paths;
};

// "/etc/os-release" names Debian, Ubuntu or Kali, or "/etc/debian_version" exists.
bool is_debian_like(const HostPaths& paths);

// The configuration text with every required line that is not a substring
// of it appended, each after a newline.
std::string with_required_lines(std::string conf);

// The whole preparation, in order, each step announced on `log`.
void prepare_hypervisor(const HypervisorSetup& setup, AbstractLogger& log);

}  // namespace zandrel::host
