// What the real-libvirt tests share: the host (set up once by the tier's
// main), a home for the binary, and stands made through `bootstrap` from a
// stand spec whose every name carries the run's prefix.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core_repository.hpp"
#include "real_libvirt.hpp"
#include "stand/model.hpp"

namespace tier {

namespace fs = std::filesystem;
using testing_support::RealLibvirt;
using testing_support::RunOptions;
using testing_support::RunResult;

RealLibvirt& host();

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The binary with a home of its own, on this host without KVM unless told.
// Its one configured realm listens nowhere, so that `realms` finds no
// ecosystem service and reaches no address off this host.
class Home {
public:
  Home() {
    testing_support::write_file(dir_ / "home/.zandrel/zandrelctl.yaml",
                                "current-realm: tier\nrealms:\n  tier:\n    endpoint: http://127.0.0.1:" +
                                    std::to_string(testing_support::free_port()) +
                                    "\n    current-context: admin\n    contexts: {admin: {user: admin, password: admin}}\n");
    testing_support::write_file(dir_ / "realm_spec.json",
                                R"({"realm_uuid": "r-tier", "realm_secret": "s-tier", "realm_tokens": {},
                                    "ecosystem_endpoint": "http://127.0.0.1:9/", "admin_password": "pw-tier",
                                    "ssh_public_key": "ssh-ed25519 AAAA tier@host"})");
  }
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) const {
    opts.env.emplace("ZANDREL_NO_KVM", "1");
    opts.env.emplace("ZANDREL_PAUSE_SCALE", "0.01");
    opts.timeout_seconds = 120;
    return testing_support::run_zandrel(dir_ / "home", args, opts);
  }
  fs::path realm_spec() const { return dir_ / "realm_spec.json"; }
  const testing_support::TempDir& dir() const { return dir_; }

private:
  testing_support::TempDir dir_;
};

// One stand: a bootstrap machine on a main and a boot network and, when
// asked, a bare-metal machine beside it on the boot network. Small: 1 GB
// disks, 256 MiB of memory; the firmware alone keeps a machine running.
struct TierStand {
  std::string name, main_cidr, boot_cidr;
  std::string core_uuid = zandrel::random_uuid4(), node_uuid = zandrel::random_uuid4();
  bool baremetal = true;

  explicit TierStand(const std::string& role, bool with_baremetal = true)
      : name(host().prefix() + role), main_cidr(host().free_cidr()), boot_cidr(host().free_cidr()),
        baremetal(with_baremetal) {}
  // What is left of the stand goes with the test, so that the next one
  // starts on a clean host.
  ~TierStand() {
    for (const auto& d : {core_domain(), node_domain()}) {
      RealLibvirt::virsh({"destroy", d});
      RealLibvirt::virsh({"undefine", "--nvram", "--snapshots-metadata", d});
      std::error_code ec;
      fs::remove(fs::path(RealLibvirt::CONFIG_DRIVES) / (d + "-config-drive.iso"), ec);
    }
    for (const auto& n : {net(), boot_net()}) {
      RealLibvirt::virsh({"net-destroy", n});
      RealLibvirt::virsh({"net-undefine", n});
    }
    std::error_code ec;
    for (const auto& disk : core_disks()) fs::remove(volume(core_uuid, disk), ec);
    for (const auto& disk : node_disks()) fs::remove(volume(node_uuid, disk), ec);
    RealLibvirt::virsh({"pool-refresh", host().pool()});
  }
  TierStand(const TierStand&) = delete;
  TierStand& operator=(const TierStand&) = delete;

  std::string net() const { return name + "-net"; }
  std::string boot_net() const { return name + "-boot"; }
  std::string core_domain() const { return host().prefix() + core_uuid.substr(0, 8) + "-core"; }
  std::string node_domain() const { return host().prefix() + node_uuid.substr(0, 8) + "-node"; }
  std::string core_ip() const { return main_cidr.substr(0, main_cidr.rfind('.')) + ".2"; }
  std::vector<zandrel::stand::Disk> core_disks() const { return {{1, "root-volume"}, {1, "data"}}; }
  std::vector<zandrel::stand::Disk> node_disks() const { return {{1, "root-volume"}}; }

  std::string yaml() const {
    std::string y = "name: " + name + "\nnetwork: {name: " + net() + ", cidr: " + main_cidr + "}\n" +
                    "boot_network: {name: " + boot_net() + ", cidr: " + boot_cidr + "}\n" +
                    "bootstraps:\n  - uuid: " + core_uuid + "\n    name: core\n    cores: 1\n    memory: 256\n" +
                    "    image_uri: http://repo.example/core.qcow2\n" +
                    "    disks: [{size: 1, label: root-volume}, {size: 1, label: data}]\n" +
                    "    ports: [{mac: \"52:54:00:7a:00:01\", ip: " + core_ip() + "}, {mac: \"52:54:00:7a:00:02\", ip: null}]\n";
    if (baremetal)
      y += "baremetals:\n  - uuid: " + node_uuid + "\n    name: node\n    cores: 1\n    memory: 256\n" +
           "    disks: [{size: 1, label: root-volume}]\n    ports: [{mac: \"52:54:00:7a:00:03\", ip: null}]\n";
    y += "hypervisors:\n  - {network_type: network, network: " + net() +
         ", connection_uri: \"qemu:///system\", storage_pool: " + host().pool() + ", machine_prefix: " + host().prefix() +
         "}\n";
    return y;
  }

  // `bootstrap` in core mode from this stand's spec; never touches the
  // realm configuration or the ecosystem service.
  RunResult bootstrap(const Home& home, const fs::path& repo, std::vector<std::string> extra = {},
                      RunOptions opts = {}) const {
    auto spec = home.dir() / (name + ".yaml");
    testing_support::write_file(spec, yaml());
    std::vector<std::string> args{"bootstrap", "-i", repo.string(), "-m", "core", "--name", name, "-s", spec.string(),
                                  "--realm-spec", home.realm_spec().string(), "--no-update-realm"};
    args.insert(args.end(), extra.begin(), extra.end());
    return home.run(args, opts);
  }

  // The path of a machine's volume for one of its disks.
  fs::path volume(const std::string& uuid, const zandrel::stand::Disk& disk) const {
    return host().pool_dir() / (disk.uuid(uuid) + ".qcow2");
  }
};

// The repository with the core element, made once per run.
const fs::path& repository();

// `virsh` answers, trimmed.
std::string domstate(const std::string& domain);
// Target and source of each disk (`domblklist`), "vda /path" per entry.
std::vector<std::string> block_list(const std::string& domain);
std::vector<std::string> snapshots(const std::string& domain);
// Files in a folder whose names end with `suffix`.
std::vector<std::string> files_ending(const fs::path& dir, const std::string& suffix);

}  // namespace tier
