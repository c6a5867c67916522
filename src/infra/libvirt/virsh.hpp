// The libvirt layer: free functions over `virsh` (always under `sudo`,
// against the local default connection) and `qemu-img`. No state of its
// own; everything it knows it asks libvirt. Failed commands raise
// RunException naming the command, except where a function says otherwise.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stand/model.hpp"
#include "utils/process.hpp"
#include "utils/ipv4.hpp"

namespace zandrel::libvirt {

inline constexpr const char* CONFIG_DRIVES_DIR = "/var/lib/zandrel/config-drives";
inline constexpr const char* DEFAULT_SNAPSHOT = "snapshot";
inline constexpr const char* DEFAULT_VOLUME_FORMAT = "qcow2";

// CONFIG_DRIVES_DIR, or $ZANDREL_CONFIG_DRIVES_DIR when set (tests).
std::string config_drives_dir();

// Hosts without KVM set $ZANDREL_NO_KVM to 1: machines are then of type
// "qemu" (QEMU's emulator, TCG) with the CPU mode "maximum", which TCG
// accepts; by default they are "kvm" with "host-passthrough".
inline constexpr const char* NO_KVM_SETTING = "ZANDREL_NO_KVM";
struct VirtMode {
  std::string virt_type;
  std::string cpu_mode;
};
// Throws ValueError for a value other than 1/0, true/false, yes/no.
VirtMode virt_mode();

// `state`: "all", "inactive" or "state-paused". With `meta_tag`, only the
// domains whose XML contains that text.
std::vector<std::string> list_domains(const std::optional<std::string>& meta_tag = std::nullopt,
                                      const std::string& state = "all");
std::vector<std::string> list_xml_domains(const std::optional<std::string>& meta_tag = std::nullopt,
                                          const std::string& state = "all");
// True unless libvirt lists the domain as inactive (an unknown name counts
// as active).
bool is_active_domain(const std::string& name);
std::vector<std::string> list_nets();
std::vector<std::string> list_pool();
bool has_domain(const std::string& name);
bool has_net(const std::string& name);

void define_network(const std::string& name, const std::string& net_xml);
void create_nat_network(const std::string& name, const IPv4Network& cidr, bool dhcp_enabled = true);
void create_isolated_network(const std::string& name);
// net-destroy then net-undefine; failures ignored.
void destroy_net(const std::string& name);

struct CreateDomainArgs {
  std::string uuid;
  std::string name;
  int64_t cores = 1;
  int64_t memory = 1024;  // MiB
  std::vector<stand::Network> networks;  // in interface order
  std::vector<stand::Port> ports;        // paired with networks by position
  std::string pool = "default";
  std::optional<std::string> image;      // the first disk is made from it
  std::vector<stand::Disk> disks;
  std::vector<std::string> meta_tags;    // formatted with format_tag
  std::string boot_mode = "hd";          // or "network"
  std::optional<std::string> config_drive;
  bool start = true;
};
// Creates the volumes, copies the config drive, defines, autostarts and
// starts the domain. When define, autostart or start fails, the empty
// volumes made for it are removed and the failure is passed on; libvirt's
// refusal of KVM on a host without it becomes an error naming
// NO_KVM_SETTING.
void create_domain(const CreateDomainArgs& args);

// The first DHCP lease of the domain's interfaces on libvirt networks.
std::optional<std::string> get_domain_ip(const std::string& name);
std::optional<std::string> get_domain_disk(const std::string& name);
std::vector<std::string> get_domain_disks(const std::string& name);
std::string domain_xml(const std::string& name);
// Stops (if running) and undefines the domain with its storage, then removes
// every file disk it had; failures of libvirt steps are ignored.
void destroy_domain(const std::string& name);
// A plain copy of the domain's XML and disks into `backup_path`; a running
// domain is suspended meanwhile and always resumed.
void backup_domain(const std::string& name, const std::filesystem::path& backup_path);
void resume_domain(const std::string& name);

struct SnapshotResult {
  bool quiesced = true;
  std::string agent_error;  // libvirt's answer when the guest agent was not there
};
// An external disk-only snapshot, quiesced through the guest agent. When
// libvirt answers that the agent is not configured, not connected or not
// responding, the snapshot is taken again without quiescing (a
// crash-consistent copy) and the result says so.
SnapshotResult create_snapshot(const std::string& domain, const std::string& snap_name = DEFAULT_SNAPSHOT);
// Whether a failure text is libvirt's answer that the guest agent is missing.
bool is_guest_agent_unavailable(const std::string& error);
// Removes libvirt's record only, not the overlay files.
void delete_snapshot(const std::string& domain, const std::string& snap_name = DEFAULT_SNAPSHOT);
void merge_disk_snapshot(const std::string& domain, const std::string& device, const std::string& disk_path,
                         const std::string& snapshot_path);

struct PoolInfo {
  int64_t capacity = 0;
  int64_t allocation = 0;
  int64_t available = 0;
  std::string path;
  std::string type;
};
PoolInfo get_pool_info(const std::string& pool);
// Reads a pool document as `virsh pool-dumpxml` prints it.
PoolInfo parse_pool_xml(const std::string& xml);

std::string get_vol_path(const std::string& pool, const std::string& name);
std::string get_image_format(const std::string& path);
void create_volume(const std::string& pool, const std::string& name, int64_t size_gb,
                   const std::string& fmt = DEFAULT_VOLUME_FORMAT,
                   const std::optional<std::string>& source_path = std::nullopt,
                   const std::optional<std::string>& target_image_path = std::nullopt);
void update_volume(const std::string& pool, const std::string& name, std::optional<int64_t> size_gb = std::nullopt,
                   const std::optional<std::string>& source_path = std::nullopt);
// Failure ignored.
void delete_volume(const std::string& pool, const std::string& name);

}  // namespace zandrel::libvirt
