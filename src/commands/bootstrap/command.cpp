// `bootstrap`: its options, read into a BootstrapOptions for the run.
#include "commands/bootstrap/bootstrap.hpp"

namespace zandrel::bootstrap {

namespace {

// The three forms in this help match the branches of resolve_inventories: an http(s) address is
// cut to its last path segment, a version is fetched from the first repository, and anything else
// is opened as a local repository directory.
const char* INVENTORY_HELP =
    "Element inventories to install: a local element repository directory, the HTTP(S) address of an element "
    "version in a repository (only its version is used), or a bare version such as 0.0.6 taken from the first "
    "--repository. Downloads are cached under ~/.cache/zandrel.";

}  // namespace

// Declares every option on cmd, then installs a handler that copies the parsed values into a
// BootstrapOptions and passes it to run_bootstrap. The handler captures the option handles by
// value ([=]), so it can read them after build_bootstrap has returned.
void build_bootstrap(Command& cmd) {
  // The --profile choices are the names from profiles(), so anything the parser accepts is found
  // again by find_profile in plan_bootstrap; the "small" default must stay one of those names.
  std::vector<std::string> profile_names;
  for (const auto& p : profiles()) profile_names.push_back(p.name);

  // Has no default and may instead come from the INVENTORY environment variable; plan_bootstrap
  // rejects a run where it is still unset.
  auto inventory = cmd.text("-i,--inventory", {.help = INVENTORY_HELP, .envvar = "INVENTORY"});
  auto profile = cmd.choice("--profile", profile_names, {.help = "Profile for the installation.", .default_value = "small"});
  // The default is given as text here, and the handler's value_or(10) falls back to the same 10.
  auto root_disk = cmd.integer("--root-disk-size", {.help = "Root disk size in GB", .default_value = "10"});
  auto data_disk = cmd.integer("--data-disk-size", {.help = "Data disk size in GB", .default_value = "10"});
  auto name_opt = cmd.text("--name", {.help = "Name of the installation", .default_value = "zandrel-core"});
  // "custom" is accepted by the parser, but plan_bootstrap throws "Unknown launch mode" for
  // anything other than "element" or "core".
  auto launch_mode = cmd.choice("-m,--launch-mode", {"core", "element", "custom"},
                                {.help = "Launch mode for start element, core or custom configuration",
                                 .default_value = "element"});
  auto stand_spec = cmd.path("-s,--stand-spec", {.help = "Additional stand specification for core mode."}, true);
  auto cidr = cmd.text("--cidr", {.help = "The main network CIDR", .default_value = GC_CIDR});
  // When unset, plan_bootstrap uses main_cidr.at(2) as the core address; an explicit value must
  // lie inside --cidr.
  auto core_ip_opt = cmd.text("--core-ip", {.help = "The IP address for the core VM. If `None` is provided, second IP "
                                                    "address from the main network will be used."});
  // When unset, plan_bootstrap names the network "<name>-net" and marks it managed; when set, the
  // named bridge is used unmanaged and the hypervisor network type becomes "bridge".
  auto bridge = cmd.text("--bridge", {.help = "Name of the linux bridge for the main network, it will be created if "
                                              "not set."});
  auto boot_cidr = cmd.text("--boot-cidr", {.help = "The bootstrap network CIDR", .default_value = GC_BOOT_CIDR});
  // When unset, plan_bootstrap names the boot network "<name>-boot-net" and marks it managed.
  auto boot_bridge = cmd.text("--boot-bridge", {.help = "Name of the linux bridge for the bootstrap network, it will be "
                                                        "created if not set."});
  auto force = cmd.flag("-f,--force", {.help = "Rebuild if the output already exists"});
  auto no_wait = cmd.flag("--no-wait", {.help = "Cancel waiting for the installation to start"});
  auto repository = cmd.multiple("-r,--repository", {.help = "Default element repository (can be specified multiple times)"});
  // An empty value is treated the same as not passing the option (see the handler).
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
  // plan_bootstrap rejects this flag together with --realm-spec.
  auto no_registration = cmd.flag("--no-registration", {.help = "Don't register in ecosystem.", .envvar = "NO_REGISTRATION"});
  auto disable_telemetry = cmd.flag("--disable-telemetry", {.help = "Disable telemetry. Anonymized data only is sent by "
                                                                    "default.",
                                                            .envvar = "DISABLE_TELEMETRY"});
  auto org_token = cmd.text("--org-token", {.help = "Organization token, used to register stand in ecosystem",
                                            .envvar = "ORG_TOKEN"});
  auto ecosystem_endpoint = cmd.text("--ecosystem-endpoint", {.help = "Ecosystem's endpoint to connect to",
                                                              .envvar = "ECOSYSTEM_ENDPOINT"});
  // Accepted only in core launch mode, and rejected together with --org-token or
  // --no-registration.
  auto realm_spec_opt = cmd.path("--realm-spec",
                                 {.help = "Path to a realm spec file (realm_spec.json) delivered by the zandrel ecosystem "
                                          "to managed realm nodes. Provides a pre-assigned realm identity (uuid, secret, "
                                          "tokens), the ecosystem endpoint and the admin password; self-registration is "
                                          "skipped.",
                                  .envvar = "REALM_SPEC"},
                                 true);
  // plan_bootstrap returns right after the inventory step when this is set, before the profile,
  // CIDRs or launch mode are checked.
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

  // Options that have a default value are dereferenced with get(); those without one are copied as
  // optionals so that plan_bootstrap can tell "not given" apart.
  cmd.handler([=](Invocation& inv) {
    BootstrapOptions o;
    o.inventory = inventory.get();
    o.profile = *profile.get();
    o.root_disk = root_disk.value_or(10);
    o.data_disk = data_disk.value_or(10);
    o.name = *name_opt.get();
    o.launch_mode = *launch_mode.get();
    o.stand_spec = stand_spec.get();
    o.cidr = *cidr.get();
    o.core_ip = core_ip_opt.get();
    o.bridge = bridge.get();
    o.boot_cidr = *boot_cidr.get();
    o.boot_bridge = boot_bridge.get();
    o.force = force.value_or(false);
    o.no_wait = no_wait.value_or(false);
    o.repositories = repository.all();
    // An empty --admin-password leaves o.admin_password unset, exactly as if the option had been
    // omitted.
    if (auto v = admin_password_opt.get(); v && !v->empty()) o.admin_password = *v;
    o.admin_password_file = password_file.get();
    // An empty string here means "derive the URI from --cidr" in plan_bootstrap.
    o.hyper_uri = hyper_uri.value_or("");
    o.hyper_pool = *hyper_pool.get();
    o.hyper_prefix = *hyper_prefix.get();
    o.hyper_rom = *hyper_rom.get();
    o.no_start = no_start.value_or(false);
    o.no_registration = no_registration.value_or(false);
    o.disable_telemetry = disable_telemetry.value_or(false);
    // Set only when the option was given, so an unset token stays distinct from an empty one;
    // plan_bootstrap forwards it unless --no-registration is set.
    if (org_token.given()) o.org_token = org_token.value_or("");
    o.ecosystem_endpoint = ecosystem_endpoint.get();
    o.realm_spec = realm_spec_opt.get();
    o.download_only = download_only.value_or(false);
    o.settings = settings.value_or(false);
    o.ssh_public_keys = ssh_public_key.all();
    o.elements = elements.all();
    o.no_update_realm = no_update_realm.value_or(false);
    run_bootstrap(inv, o);
  });
}

}  // namespace zandrel::bootstrap

namespace zandrel {

// Adds `bootstrap` to the root group and hands over build_bootstrap as the build callback; it is
// not called here.
void register_bootstrap(CommandGroup& root) {
  root.add_command({.name = "bootstrap", .help = "Bootstrap zandrel locally", .lazy = true, .needs_config = false,
                    .build = bootstrap::build_bootstrap});
}

}  // namespace zandrel
