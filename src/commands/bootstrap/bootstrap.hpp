// `bootstrap`: a whole installation on this machine's libvirt, from the
// element inventories to the realm entry in the configuration file.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/inventory.hpp"
#include "cli/command.hpp"
#include "output/console.hpp"
#include "stand/model.hpp"
#include "utils/ipv4.hpp"
#include "utils/json.hpp"

namespace zandrel::bootstrap {

inline constexpr const char* GC_CIDR = "10.20.0.0/22";
inline constexpr const char* GC_BOOT_CIDR = "10.30.0.0/24";
inline constexpr const char* CORE_ELEMENT = "core";
inline constexpr const char* ECOSYSTEM_REALM_ELEMENT = "ecosystem_realm";
inline constexpr const char* BOOTSTRAP_USER = "ubuntu";
inline constexpr const char* DEFAULT_CLIENT_UUID = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* DEFAULT_CLIENT_ID = "Zandrel";

struct Profile {
  std::string name;
  int64_t cores, memory;
};
const std::vector<Profile>& profiles();
// By name, any case; nullopt when unknown.
std::optional<Profile> find_profile(const std::string& name);

std::string installation_net_name(const std::string& name);
std::string installation_boot_net_name(const std::string& name);
std::string installation_bootstrap_name(const std::string& name);

// Random URL-safe text from `bytes` random bytes (unpadded base64url).
std::string token_urlsafe(size_t bytes);
// The `iam` installation settings: the default client with a fresh secret.
Json iam_settings(const std::string& admin_password);

// --- inventories (inventories.cpp)
struct Inventories {
  ElementInventory core, platform;
};
// The core and platform inventories named by --inventory: a version (or
// the last segment of an HTTP(S) address) downloaded from the first
// repository into the cache, or the first versions of a local repository.
Inventories resolve_inventories(const Io& io, const std::string& inventory, const std::vector<std::string>& repositories);
// The image address of the core set's first disk in the core manifest.
std::string image_uri_from_manifest(const Io& io, const std::string& manifest_path);

// --- realm spec file (realm_spec.cpp)
struct RealmSpec {
  std::string realm_uuid, realm_secret, ecosystem_endpoint, admin_password;
  Json realm_tokens;
  bool disable_telemetry = false;
  std::optional<std::string> ssh_public_key;
};
RealmSpec load_realm_spec(const std::string& path);

// --- files (realm_config.cpp)
// Creates the file exclusively with mode 0600; logs and goes on on failure.
// True when the password is in the file.
bool save_admin_password(AbstractLogger& log, const std::string& path, const std::string& password);
// Writes the realm of the installation (and its `admin` context when it has
// none) into the configuration file at `cfg_path`.
void update_realm_config(AbstractLogger& log, const std::string& cfg_path, const std::string& realm_name,
                         const std::string& realm_address, const std::string& cidr, const std::string& admin_password);

// --- waiting (launch.cpp)
// Prints "{title} ... " and a turning bar until `predicate` holds ("ok"),
// failing with "Timeout after {timeout} seconds".
void wait_for(const Io& io, const std::function<bool()>& predicate, double timeout = 120, double step = 0.5,
              const std::string& title = "");

// --- launches (launch.cpp)
struct LaunchPlan {
  std::string name;
  Profile profile;
  std::string image, image_uri;
  std::string core_manifest, platform_manifest;
  IPv4Address core_ip;
  stand::Network network, boot_network;
  std::vector<stand::Hypervisor> hypervisors;
  std::vector<int64_t> disks;  // root and data, GB
  std::optional<std::string> stand_spec;
  bool force = false, no_start = false, no_wait = false;
  std::optional<std::string> admin_password_file;
  std::string admin_password;
  Json settings = Json::object();  // the installation settings
};
struct CoreLaunch {
  std::optional<std::string> address;  // of the core machine, when it was started
  bool password_saved = false;         // in the admin password file
};
// The stand with its core machine. Stale stands, invalid specs: logged,
// nothing made.
CoreLaunch core_launch(AbstractLogger& log, const LaunchPlan& plan);
void element_launch(const Io& io, AbstractLogger& log, const LaunchPlan& plan);

// --- summary (summary.cpp)
struct Summary {
  std::string realm, password;
  std::optional<std::string> password_file;  // where the password went instead of the screen
  std::optional<std::string> core_ip, private_key, public_key;
  bool settings_saved = false;
};
void print_summary(const Io& io, const Summary& summary);

// --- the command (command.cpp, plan.cpp, run.cpp)
// The options as given.
struct BootstrapOptions {
  std::optional<std::string> inventory;
  std::string profile = "small";
  long long root_disk = 10, data_disk = 10;
  std::string name = "zandrel-core";
  std::string launch_mode = "element";
  std::optional<std::string> stand_spec;
  std::string cidr = GC_CIDR, boot_cidr = GC_BOOT_CIDR;
  std::optional<std::string> core_ip, bridge, boot_bridge;
  bool force = false, no_wait = false, no_start = false;
  std::vector<std::string> repositories;
  std::optional<std::string> admin_password, admin_password_file;
  std::string hyper_uri, hyper_pool = "default", hyper_prefix = "vm-", hyper_rom = "/usr/share/qemu/1af41041.rom";
  bool no_registration = false, disable_telemetry = false;
  std::optional<std::string> org_token;  // set when given, even empty
  std::optional<std::string> ecosystem_endpoint;
  std::optional<std::string> realm_spec;
  bool download_only = false, settings = false, no_update_realm = false;
  std::vector<std::string> ssh_public_keys, elements;
};

// What a run does, in order.
enum class Step {
  ResolveInventories,  // downloaded into the cache when needed
  ReportDownloaded,    // --download-only: say so and stop
  LoadRealmSpec,
  PrepareLaunch,       // the image, the manifests, the password, the settings
  LaunchElement,       // element mode: one machine, then stop
  UseRealmSpecIdentity,
  RegisterRealm,       // with the organisation token, or anonymously
  PrepareSshKeys,
  RequireSudo,
  LaunchCore,
  UpdateRealmConfig,
  PrintSummary,
  CreateSettings,
};

// The steps and what the options decide, checked before anything is made.
struct BootstrapPlan {
  std::vector<Step> steps;
  std::vector<std::string> repositories;  // the public one when none is given
  Profile profile;
  IPv4Network main_cidr, boot_cidr;
  IPv4Address core_ip;
  stand::Network network, boot_network;
  stand::Hypervisor hypervisor;
  std::optional<std::string> registration_token;  // nothing: anonymous
  std::string ecosystem;                          // unless a realm spec names one
  bool telemetry_off = false;                     // unless a realm spec says
};

// Decides the run from the options alone: no file, network or machine is
// touched. Options that cannot work together raise UsageError.
BootstrapPlan plan_bootstrap(const BootstrapOptions& options);
// Carries the plan out, step by step.
void run_bootstrap(Invocation& inv, const BootstrapOptions& options);

void build_bootstrap(Command& cmd);

}  // namespace zandrel::bootstrap
