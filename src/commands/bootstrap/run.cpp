// `bootstrap`'s run: the plan's steps carried out, from the inventories to
// the summary.
#include <algorithm>

#include "cli/text_params.hpp"
#include "clients/registration.hpp"
#include "commands/bootstrap/bootstrap.hpp"
#include "settings/first_config.hpp"
#include "output/io.hpp"
#include "output/status.hpp"
#include "settings/config.hpp"
#include "ssh/keys.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel::bootstrap {

namespace {

// Trims spaces, tabs, CR and LF from both ends and returns an empty string when nothing else is
// left, so an all-blank file gives "" rather than a bad substr; for example "  key \n" becomes
// "key".
std::string stripped(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// developer_keys is the key text that goes into the settings; private_key and public_key are only
// what the summary shows, and they stay unset when that source has nothing to show.
struct Keys {
  std::string developer_keys;
  std::optional<std::string> private_key, public_key;
};

// Uses one of three sources in this order: the given key files, then the realm spec's public key,
// then a freshly generated permanent pair named after the installation.
Keys ssh_keys(const std::vector<std::string>& key_files, const std::optional<RealmSpec>& spec, const std::string& name) {
  Keys k;
  if (!key_files.empty()) {
    // Each file is trimmed and ended with a newline, so several files give one key per line;
    // public_key then holds the paths joined by ", ", not key text.
    for (const auto& f : key_files) k.developer_keys += stripped(read_text_file(f)) + "\n";
    k.public_key = join(key_files, ", ");
  } else if (spec && spec->ssh_public_key && !spec->ssh_public_key->empty()) {
    // Here public_key is the key text itself and private_key stays unset, so the summary has no
    // private key row.
    k.developer_keys = *spec->ssh_public_key;
    k.public_key = *spec->ssh_public_key;
  } else {
    std::string pair_name = name;
    // Dashes become underscores in the pair name, so "my-realm" gives "my_realm".
    std::replace(pair_name.begin(), pair_name.end(), '-', '_');
    auto files = generate_keys(pair_name, /*permanent=*/true);
    k.developer_keys = files.public_key_text();
    k.private_key = files.private_key().string();
    k.public_key = files.public_key().string();
  }
  return k;
}

void require_sudo(const Io& io) {
  // `sudo -n` fails instead of prompting when a password is needed, so exit code 0 means sudo
  // already works and nothing is printed.
  if (run_command(std::vector<std::string>{"sudo", "-n", "true"}, /*check=*/false).exit_code == 0) return;
  secho(io, "Sudo privileges are required to proceed.", Color::Yellow);
  // Flushed so the notice appears before sudo's prompt takes over the terminal.
  std::fflush(io.out);
  // sudo -v is run attached so it can prompt; any nonzero exit ends the run.
  if (run_attached({"sudo", "-v"}) != 0) throw CommandError("Failed to obtain sudo privileges. Aborting.");
}

// What the steps hand on to the ones after them.
struct RunState {
  // Stays empty until ResolveInventories, and realm_spec stays empty until LoadRealmSpec; later
  // steps dereference them, so the plan must order those steps first.
  std::optional<Inventories> inventories;
  std::optional<RealmSpec> realm_spec;
  std::string admin_password, ecosystem;
  bool telemetry_off = false;
  LaunchPlan launch;
  Json settings = Json::object();  // the installation settings
  Keys keys;
  // Filled only by LaunchCore; UpdateRealmConfig and PrintSummary read its address and
  // password_saved.
  CoreLaunch launched;
};

// The launch plan and the installation settings, from the inventories and
// the options.
void prepare_launch(const Io& io, const BootstrapOptions& o, const BootstrapPlan& plan, RunState& st) {
  // When neither the option nor the realm spec gave a password, one is generated here from 16
  // random bytes.
  if (st.admin_password.empty()) st.admin_password = token_urlsafe(16);
  const Inventories& inventories = *st.inventories;
  // These three checks guard the front() calls below, which would be undefined on an empty list.
  if (inventories.core.images().empty()) throw UsageError("No images found in the inventory");
  if (inventories.core.manifests().empty()) throw UsageError("No manifests found in the inventory");
  if (inventories.platform.manifests().empty()) throw UsageError("No manifests found in the inventory");

  LaunchPlan& l = st.launch;
  l.name = o.name;
  l.profile = plan.profile;
  // Only the first image and the first manifest of each inventory are used; the image path is made
  // absolute.
  l.image = fs::absolute(inventories.core.images().front()).string();
  l.core_manifest = inventories.core.manifests().front();
  l.platform_manifest = inventories.platform.manifests().front();
  l.image_uri = image_uri_from_manifest(io, l.core_manifest);
  l.core_ip = plan.core_ip;
  l.disks = {o.root_disk, o.data_disk};
  l.stand_spec = o.stand_spec;
  l.force = o.force;
  l.no_start = o.no_start;
  l.no_wait = o.no_wait;
  l.admin_password_file = o.admin_password_file;
  l.admin_password = st.admin_password;
  l.network = plan.network;
  l.boot_network = plan.boot_network;
  l.hypervisors = {plan.hypervisor};

  // Without elements the setting is null, not an empty list.
  Json element_list = nullptr;
  if (!o.elements.empty()) element_list = o.elements;
  // Later steps add iam, the realm identity and developer_keys to these settings before they are
  // handed to a launch.
  st.settings = Json{{"repository", plan.repositories},
                     {"admin_password", st.admin_password},
                     {"profile", plan.profile.name},
                     {"ecosystem_endpoint", st.ecosystem},
                     {"disable_telemetry", st.telemetry_off},
                     {"elements", element_list}};
}

void register_in_ecosystem(const Io& io, const BootstrapPlan& plan, RunState& st) {
  // Registration fills the realm_uuid, realm_secret and realm_tokens settings that LaunchCore
  // later passes on.
  status_done(io, "Registering realm in ecosystem...", [&] {
    // The status line quiets the console logger while it turns.
    AbstractLogger& log = console_logger();
    log.info("Registering realm in ecosystem...");
    RealmRegistration reg = register_realm(st.ecosystem, plan.registration_token);
    st.settings["realm_uuid"] = reg.uuid;
    st.settings["realm_secret"] = reg.secret;
    st.settings["realm_tokens"] = reg.tokens;
    // An empty token list is reported as anonymous mode.
    log.info(reg.tokens.empty() ? "Realm registered successfully in anonymous mode" : "Realm registered successfully");
  });
}

}  // namespace

void run_bootstrap(Invocation& inv, const BootstrapOptions& o) {
  const Io& io = inv.io();
  ConsoleLogger console(io);
  // What reaches the configuration file and the registration requests
  // must be UTF-8; say so before anything is made.
  require_utf8_values(inv.command(), {"--name", "--admin-password", "--org-token", "--ecosystem-endpoint"});
  // Each key path is checked before planning, so a missing file stops the command before anything
  // is made.
  for (const auto& key : o.ssh_public_keys)
    if (!fs::is_regular_file(key)) throw UsageError("Invalid value for '--ssh-public-key': File '" + key + "' does not exist.");
  const BootstrapPlan plan = plan_bootstrap(o);

  RunState st;
  // This is the option's password; LoadRealmSpec replaces it and the ecosystem and telemetry
  // values for every later step.
  st.admin_password = o.admin_password.value_or("");
  st.ecosystem = plan.ecosystem;
  st.telemetry_off = plan.telemetry_off;
  // Steps run in the plan's order, and each case relies on state left by earlier ones; for example
  // PrepareLaunch dereferences the inventories.
  for (Step step : plan.steps) {
    switch (step) {
      case Step::ResolveInventories:
        st.inventories.emplace(resolve_inventories(io, *o.inventory, plan.repositories));
        break;
      case Step::ReportDownloaded:
        secho(io, "Element inventories are downloaded and cached. Exiting (--download-only).", Color::Green);
        break;
      case Step::LoadRealmSpec:
        st.realm_spec = load_realm_spec(*o.realm_spec);
        st.admin_password = st.realm_spec->admin_password;
        st.ecosystem = st.realm_spec->ecosystem_endpoint;
        st.telemetry_off = st.realm_spec->disable_telemetry;
        break;
      case Step::PrepareLaunch:
        prepare_launch(io, o, plan, st);
        break;
      case Step::LaunchElement:
        // iam is recomputed from the current password, and the settings are assigned to the launch
        // plan at this point, so only what earlier steps added goes with them.
        st.settings["iam"] = iam_settings(st.admin_password);
        st.launch.settings = st.settings;
        element_launch(io, console, st.launch);
        break;
      case Step::UseRealmSpecIdentity:
        // The realm identity comes from the spec instead of a registration request.
        st.settings["realm_uuid"] = st.realm_spec->realm_uuid;
        st.settings["realm_secret"] = st.realm_spec->realm_secret;
        st.settings["realm_tokens"] = st.realm_spec->realm_tokens;
        secho(io, "Using pre-assigned realm identity from the realm spec", Color::Cyan);
        break;
      case Step::RegisterRealm:
        register_in_ecosystem(io, plan, st);
        break;
      case Step::PrepareSshKeys:
        st.keys = ssh_keys(o.ssh_public_keys, st.realm_spec, o.name);
        break;
      case Step::RequireSudo:
        require_sudo(io);
        break;
      case Step::LaunchCore:
        // Uses the keys from PrepareSshKeys, which must have run earlier; otherwise developer_keys
        // is empty.
        st.settings["developer_keys"] = st.keys.developer_keys;
        st.settings["iam"] = iam_settings(st.admin_password);
        st.launch.settings = st.settings;
        status_done(io, "Launching Zandrel installation '" + o.name + "'... ",
                    [&] { st.launched = core_launch(console_logger(), st.launch); });
        break;
      case Step::UpdateRealmConfig: {
        // The invocation's configuration path is used, or the default when none was given;
        // CreateSettings uses the same rule.
        std::string cfg_path = inv.obj().cfg_path.empty() ? default_config_path() : inv.obj().cfg_path;
        // When the launch reported no address, the plan's core IP is written instead.
        update_realm_config(console, cfg_path, o.name, st.launched.address.value_or(plan.core_ip.str()),
                            plan.main_cidr.str(), st.admin_password);
        break;
      }
      case Step::PrintSummary: {
        // The password file starts unset and settings_saved starts false; both are set just below.
        Summary summary{o.name,          st.admin_password, std::nullopt,
                        st.launched.address, st.keys.private_key, st.keys.public_key,
                        false};
        // The password file keeps the password off the screen (and out of logs).
        if (st.launched.password_saved) summary.password_file = o.admin_password_file;
        // This follows only --no-update-realm, not whether UpdateRealmConfig ran.
        summary.settings_saved = !o.no_update_realm;
        print_summary(io, summary);
        break;
      }
      case Step::CreateSettings:
        write_first_config(io, inv.obj().cfg_path.empty() ? default_config_path() : inv.obj().cfg_path);
        break;
    }
  }
}

}  // namespace zandrel::bootstrap
