// `bootstrap`: options and the main flow, from the inventories to the summary.
#include <algorithm>

#include "cli/text_params.hpp"
#include "clients/registration.hpp"
#include "commands/bootstrap/bootstrap.hpp"
#include "settings/first_config.hpp"
#include "output/io.hpp"
#include "output/status.hpp"
#include "settings/config.hpp"
#include "settings/service_addresses.hpp"
#include "ssh/keys.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel::bootstrap {

namespace {

const char* INVENTORY_HELP =
    "Element inventories to install: a local element repository directory, the HTTP(S) address of an element "
    "version in a repository (only its version is used), or a bare version such as 0.0.6 taken from the first "
    "--repository. Downloads are cached under ~/.cache/zandrel.";

IPv4Network network_option(const std::string& option, const std::string& text) {
  try {
    return IPv4Network::parse(text);
  } catch (const ValueError& e) {
    throw UsageError("Invalid value for '" + option + "': " + e.what());
  }
}

std::string stripped(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

struct Keys {
  std::string developer_keys;
  std::optional<std::string> private_key, public_key;
};

Keys ssh_keys(const std::vector<std::string>& key_files, const std::optional<RealmSpec>& spec, const std::string& name) {
  Keys k;
  if (!key_files.empty()) {
    for (const auto& f : key_files) k.developer_keys += stripped(read_text_file(f)) + "\n";
    k.public_key = join(key_files, ", ");
  } else if (spec && spec->ssh_public_key && !spec->ssh_public_key->empty()) {
    k.developer_keys = *spec->ssh_public_key;
    k.public_key = *spec->ssh_public_key;
  } else {
    std::string pair_name = name;
    std::replace(pair_name.begin(), pair_name.end(), '-', '_');
    auto files = generate_keys(pair_name, /*permanent=*/true);
    k.developer_keys = files.public_key_text();
    k.private_key = files.private_key().string();
    k.public_key = files.public_key().string();
  }
  return k;
}

void require_sudo(const Io& io) {
  if (run_command(std::vector<std::string>{"sudo", "-n", "true"}, /*check=*/false).exit_code == 0) return;
  secho(io, "Sudo privileges are required to proceed.", Color::Yellow);
  std::fflush(io.out);
  if (run_attached({"sudo", "-v"}) != 0) throw CommandError("Failed to obtain sudo privileges. Aborting.");
}

}  // namespace

void build_bootstrap(Command& cmd) {
  std::vector<std::string> profile_names;
  for (const auto& p : profiles()) profile_names.push_back(p.name);

  auto inventory = cmd.text("-i,--inventory", {.help = INVENTORY_HELP, .envvar = "INVENTORY"});
  auto profile = cmd.choice("--profile", profile_names, {.help = "Profile for the installation.", .default_value = "small"});
  auto root_disk = cmd.integer("--root-disk-size", {.help = "Root disk size in GB", .default_value = "10"});
  auto data_disk = cmd.integer("--data-disk-size", {.help = "Data disk size in GB", .default_value = "10"});
  auto name_opt = cmd.text("--name", {.help = "Name of the installation", .default_value = "zandrel-core"});
  auto launch_mode = cmd.choice("-m,--launch-mode", {"core", "element", "custom"},
                                {.help = "Launch mode for start element, core or custom configuration",
                                 .default_value = "element"});
  auto stand_spec = cmd.path("-s,--stand-spec", {.help = "Additional stand specification for core mode."}, true);
  auto cidr = cmd.text("--cidr", {.help = "The main network CIDR", .default_value = GC_CIDR});
  auto core_ip_opt = cmd.text("--core-ip", {.help = "The IP address for the core VM. If `None` is provided, second IP "
                                                    "address from the main network will be used."});
  auto bridge = cmd.text("--bridge", {.help = "Name of the linux bridge for the main network, it will be created if "
                                              "not set."});
  auto boot_cidr = cmd.text("--boot-cidr", {.help = "The bootstrap network CIDR", .default_value = GC_BOOT_CIDR});
  auto boot_bridge = cmd.text("--boot-bridge", {.help = "Name of the linux bridge for the bootstrap network, it will be "
                                                        "created if not set."});
  auto force = cmd.flag("-f,--force", {.help = "Rebuild if the output already exists"});
  auto no_wait = cmd.flag("--no-wait", {.help = "Cancel waiting for the installation to start"});
  auto repository = cmd.multiple("-r,--repository", {.help = "Default element repository (can be specified multiple times)"});
  auto admin_password_opt = cmd.text("--admin-password", {.help = "A password for the admin user in. If not provided, "
                                                                  "the password will be generated."});
  auto password_file = cmd.text("--save-admin-password-file",
                                {.help = "If the option is specified the admin password is saved to the file. "
                                         "Otherwise it's printed to the console."});
  auto hyper_uri = cmd.text("--hyper-connection-uri",
                            {.help = "Connection URI for the hypervisor, e.g. 'qemu+tcp://10.0.0.1/system' or "
                                     "'qemu+ssh://user@10.0.0.1/system'. If not set, the first address of the "
                                     "network(--cidr option) will be used. ",
                             .default_value = ""});
  auto hyper_pool = cmd.text("--hyper-storage-pool", {.help = "Storage pool for the hypervisor.", .default_value = "default"});
  auto hyper_prefix = cmd.text("--hyper-machine-prefix", {.help = "A prefix for new VMs.", .default_value = "vm-"});
  auto hyper_rom = cmd.text("--hyper-iface-rom-file", {.help = "A path to the custom ROM file of a network interface.",
                                                       .default_value = "/usr/share/qemu/1af41041.rom"});
  auto no_start = cmd.flag("--no-start", {.help = "Do not start the stand after creation"});
  auto no_registration = cmd.flag("--no-registration", {.help = "Don't register in ecosystem.", .envvar = "NO_REGISTRATION"});
  auto disable_telemetry = cmd.flag("--disable-telemetry", {.help = "Disable telemetry. Anonymized data only is sent by "
                                                                    "default.",
                                                            .envvar = "DISABLE_TELEMETRY"});
  auto org_token = cmd.text("--org-token", {.help = "Organization token, used to register stand in ecosystem",
                                            .envvar = "ORG_TOKEN"});
  auto ecosystem_endpoint = cmd.text("--ecosystem-endpoint", {.help = "Ecosystem's endpoint to connect to",
                                                              .envvar = "ECOSYSTEM_ENDPOINT"});
  auto realm_spec_opt = cmd.path("--realm-spec",
                                 {.help = "Path to a realm spec file (realm_spec.json) delivered by the zandrel ecosystem "
                                          "to managed realm nodes. Provides a pre-assigned realm identity (uuid, secret, "
                                          "tokens), the ecosystem endpoint and the admin password; self-registration is "
                                          "skipped.",
                                  .envvar = "REALM_SPEC"},
                                 true);
  auto download_only = cmd.flag("--download-only", {.help = "Only resolve and download the element inventories "
                                                            "(populating the local cache), then exit without "
                                                            "bootstrapping."});
  auto settings = cmd.flag("--settings", {.help = "Interactively create a zandrel settings file"});
  auto ssh_public_key = cmd.multiple("--ssh-public-key",
                                     {.help = "Path to a public SSH key file to inject into the VM after bootstrap. Can be "
                                              "specified multiple times. If not provided, a key pair is generated in "
                                              "~/.ssh/.",
                                      .envvar = "SSH_PUBLIC_KEY",
                                      .metavar = "FILE"});
  auto elements = cmd.multiple("--elements", {.help = "Elements to install. Can be specified multiple times. Example: "
                                                      "--elements empty --elements dbaas"});
  auto no_update_realm = cmd.flag("--no-update-realm", {.help = "Do not update the realm configuration in zandrelctl.yaml "
                                                                "after bootstrap"});

  cmd.handler([=](Invocation& inv) {
    const Io& io = inv.io();
    ConsoleLogger console(io);
    // What reaches the configuration file and the registration requests
    // must be UTF-8; say so before anything is made.
    require_utf8_values(inv.command(), {"--name", "--admin-password", "--org-token", "--ecosystem-endpoint"});
    const std::string name = *name_opt.get();
    std::vector<std::string> repositories = repository.all();
    if (repositories.empty()) repositories.push_back(public_element_repository_url() + "/");
    for (const auto& key : ssh_public_key.all())
      if (!fs::is_regular_file(key)) throw UsageError("Invalid value for '--ssh-public-key': File '" + key + "' does not exist.");

    // 1-3. The inventories, downloaded when needed.
    auto inventory_value = inventory.get();
    if (!inventory_value) throw UsageError("No inventory specified");
    Inventories inv_pair = resolve_inventories(io, *inventory_value, repositories);
    if (download_only.value_or(false))
      return secho(io, "Element inventories are downloaded and cached. Exiting (--download-only).", Color::Green);

    // 4. A realm identity given in advance.
    std::optional<RealmSpec> realm_spec;
    std::string admin_password = admin_password_opt.value_or("");
    std::string ecosystem = ecosystem_endpoint.value_or(ecosystem_url());
    bool telemetry_off = disable_telemetry.value_or(false);
    if (auto spec_path = realm_spec_opt.get()) {
      if (org_token.given() || no_registration.value_or(false))
        throw UsageError("--realm-spec cannot be combined with --org-token or --no-registration");
      if (*launch_mode.get() != "core") throw UsageError("--realm-spec is only supported in 'core' launch mode");
      realm_spec = load_realm_spec(*spec_path);
      admin_password = realm_spec->admin_password;
      ecosystem = realm_spec->ecosystem_endpoint;
      telemetry_off = realm_spec->disable_telemetry;
    }

    // 5-7. Sizing, addresses, password.
    Profile prof = *find_profile(*profile.get());
    IPv4Network main_cidr = network_option("--cidr", *cidr.get());
    IPv4Network boot_range = network_option("--boot-cidr", *boot_cidr.get());
    IPv4Address core_ip = main_cidr.at(2);
    if (auto text = core_ip_opt.get()) {
      try {
        core_ip = IPv4Address::parse(*text);
      } catch (const ValueError& e) {
        throw UsageError(std::string("Invalid value for '--core-ip': ") + e.what());
      }
      if (!main_cidr.contains(core_ip)) throw UsageError("Core IP is not in the main network");
    }
    if (admin_password.empty()) admin_password = token_urlsafe(16);

    // 8-9. The image and the manifests.
    if (inv_pair.core.images().empty()) throw UsageError("No images found in the inventory");
    if (inv_pair.core.manifests().empty()) throw UsageError("No manifests found in the inventory");
    if (inv_pair.platform.manifests().empty()) throw UsageError("No manifests found in the inventory");

    LaunchPlan plan;
    plan.name = name;
    plan.profile = prof;
    plan.image = fs::absolute(inv_pair.core.images().front()).string();
    plan.core_manifest = inv_pair.core.manifests().front();
    plan.platform_manifest = inv_pair.platform.manifests().front();
    plan.image_uri = image_uri_from_manifest(io, plan.core_manifest);
    plan.core_ip = core_ip;
    plan.disks = {root_disk.value_or(10), data_disk.value_or(10)};
    plan.stand_spec = stand_spec.get();
    plan.force = force.value_or(false);
    plan.no_start = no_start.value_or(false);
    plan.no_wait = no_wait.value_or(false);
    plan.admin_password_file = password_file.get();
    plan.admin_password = admin_password;

    // 13-14. Networks and the hypervisor.
    plan.network = bridge.get() ? stand::Network{*bridge.get(), main_cidr, false, false}
                                : stand::Network{installation_net_name(name), main_cidr, false, true};
    plan.boot_network = boot_bridge.get() ? stand::Network{*boot_bridge.get(), boot_range, false, false}
                                          : stand::Network{installation_boot_net_name(name), boot_range, false, true};
    stand::Hypervisor hv;
    std::string uri = hyper_uri.value_or("");
    hv.connection_uri = uri.empty() ? "qemu+tcp://" + main_cidr.at(1).str() + "/system" : uri;
    hv.network = plan.network.name;
    hv.network_type = bridge.get() ? "bridge" : "network";
    hv.storage_pool = *hyper_pool.get();
    hv.machine_prefix = *hyper_prefix.get();
    hv.iface_rom_file = *hyper_rom.get();
    plan.hypervisors = {hv};

    Json element_list = nullptr;
    if (!elements.all().empty()) element_list = elements.all();
    Json settings_json{{"repository", repositories},
                       {"admin_password", admin_password},
                       {"profile", prof.name},
                       {"ecosystem_endpoint", ecosystem},
                       {"disable_telemetry", telemetry_off},
                       {"elements", element_list}};

    // 10-11. Launch modes other than core.
    const std::string mode = *launch_mode.get();
    if (mode != "element" && mode != "core") throw UsageError("Unknown launch mode " + mode);
    if (mode == "element") {
      if (plan.stand_spec) throw UsageError("Stand spec is not supported in 'element' mode");
      settings_json["iam"] = iam_settings(admin_password);
      plan.settings = settings_json;
      return element_launch(io, console, plan);
    }

    // 12, 15. The realm identity: given, or registered (anonymously with --no-registration).
    std::optional<std::string> token = org_token.get();
    if (no_registration.value_or(false)) token.reset();
    std::string realm_uuid, realm_secret;
    Json realm_tokens = Json::object();
    if (realm_spec) {
      realm_uuid = realm_spec->realm_uuid;
      realm_secret = realm_spec->realm_secret;
      realm_tokens = realm_spec->realm_tokens;
      secho(io, "Using pre-assigned realm identity from the realm spec", Color::Cyan);
    } else {
      status_done(io, "Registering realm in ecosystem...", [&] {
        AbstractLogger& log = console_logger();
        log.info("Registering realm in ecosystem...");
        RealmRegistration reg = register_realm(ecosystem, token);
        realm_uuid = reg.uuid;
        realm_secret = reg.secret;
        realm_tokens = reg.tokens;
        log.info(reg.tokens.empty() ? "Realm registered successfully in anonymous mode" : "Realm registered successfully");
      });
    }

    // 16. SSH keys, 17. sudo.
    Keys keys = ssh_keys(ssh_public_key.all(), realm_spec, name);
    require_sudo(io);

    settings_json["realm_uuid"] = realm_uuid;
    settings_json["realm_secret"] = realm_secret;
    settings_json["realm_tokens"] = realm_tokens;
    settings_json["developer_keys"] = keys.developer_keys;
    settings_json["iam"] = iam_settings(admin_password);
    plan.settings = settings_json;

    // 18. The stand.
    CoreLaunch launched;
    status_done(io, "Launching Zandrel installation '" + name + "'... ",
                [&] { launched = core_launch(console_logger(), plan); });
    const std::optional<std::string>& core_address = launched.address;

    // 19-20. The realm entry and the summary.
    Summary summary{name, admin_password, std::nullopt, core_address, keys.private_key, keys.public_key, false};
    // The password file keeps the password off the screen (and out of logs).
    if (launched.password_saved) summary.password_file = plan.admin_password_file;
    const std::string cfg_path = inv.obj().cfg_path.empty() ? default_config_path() : inv.obj().cfg_path;
    if (!no_update_realm.value_or(false)) {
      update_realm_config(console, cfg_path, name, core_address.value_or(core_ip.str()), main_cidr.str(), admin_password);
      summary.settings_saved = true;
    }
    print_summary(io, summary);

    // 21.
    if (settings.value_or(false)) write_first_config(io, cfg_path);
  });
}

}  // namespace zandrel::bootstrap

namespace zandrel {

void register_bootstrap(CommandGroup& root) {
  root.add_command({.name = "bootstrap", .help = "Bootstrap zandrel locally", .lazy = true, .needs_config = false,
                    .build = bootstrap::build_bootstrap});
}

}  // namespace zandrel
