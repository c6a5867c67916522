// `bootstrap`'s plan: the steps a run takes and the values its options
// decide, worked out before anything is downloaded or made.
#include "commands/bootstrap/bootstrap.hpp"
#include "settings/service_addresses.hpp"
#include "utils/errors.hpp"

namespace zandrel::bootstrap {

namespace {

// Turns a parse failure into a UsageError that names the offending option.
IPv4Network network_option(const std::string& option, const std::string& text) {
  try {
    return IPv4Network::parse(text);
  } catch (const ValueError& e) {
    throw UsageError("Invalid value for '" + option + "': " + e.what());
  }
}

}  // namespace

// Validates the options in order and lists the steps for the run, throwing UsageError on the first
// bad option. Because --download-only returns early, a bad --cidr or profile goes unreported in
// that mode.
BootstrapPlan plan_bootstrap(const BootstrapOptions& o) {
  BootstrapPlan plan;
  plan.repositories = o.repositories;
  // The default repository is given a trailing "/", which resolve_inventories strips again.
  if (plan.repositories.empty()) plan.repositories.push_back(public_element_repository_url() + "/");

  if (!o.inventory) throw UsageError("No inventory specified");
  plan.steps.push_back(Step::ResolveInventories);
  if (o.download_only) {
    plan.steps.push_back(Step::ReportDownloaded);
    return plan;
  }

  // A realm identity given in advance replaces registration.
  if (o.realm_spec) {
    // A token given as an empty string still counts as given, because the handler sets it whenever
    // the option appears.
    if (o.org_token || o.no_registration)
      throw UsageError("--realm-spec cannot be combined with --org-token or --no-registration");
    if (o.launch_mode != "core") throw UsageError("--realm-spec is only supported in 'core' launch mode");
  }

  // Sizing and addresses.
  auto profile = find_profile(o.profile);
  if (!profile) throw UsageError("Unknown profile " + o.profile);
  plan.profile = *profile;
  plan.main_cidr = network_option("--cidr", o.cidr);
  plan.boot_cidr = network_option("--boot-cidr", o.boot_cidr);
  // The default core IP is at(2) of the main network; an explicit one must lie inside that
  // network.
  plan.core_ip = plan.main_cidr.at(2);
  if (o.core_ip) {
    try {
      plan.core_ip = IPv4Address::parse(*o.core_ip);
    } catch (const ValueError& e) {
      throw UsageError(std::string("Invalid value for '--core-ip': ") + e.what());
    }
    if (!plan.main_cidr.contains(plan.core_ip)) throw UsageError("Core IP is not in the main network");
  }

  // Networks (made unless a bridge is named) and the hypervisor.
  plan.network = o.bridge ? stand::Network{*o.bridge, plan.main_cidr, false, false}
                          : stand::Network{installation_net_name(o.name), plan.main_cidr, false, true};
  plan.boot_network = o.boot_bridge ? stand::Network{*o.boot_bridge, plan.boot_cidr, false, false}
                                    : stand::Network{installation_boot_net_name(o.name), plan.boot_cidr, false, true};
  // An explicit --hyper-connection-uri is used unchanged; otherwise the URI points at the main
  // network's at(1) address over qemu+tcp.
  plan.hypervisor.connection_uri =
      o.hyper_uri.empty() ? "qemu+tcp://" + plan.main_cidr.at(1).str() + "/system" : o.hyper_uri;
  plan.hypervisor.network = plan.network.name;
  plan.hypervisor.network_type = o.bridge ? "bridge" : "network";
  plan.hypervisor.storage_pool = o.hyper_pool;
  plan.hypervisor.machine_prefix = o.hyper_prefix;
  plan.hypervisor.iface_rom_file = o.hyper_rom;

  plan.ecosystem = o.ecosystem_endpoint.value_or(ecosystem_url());
  plan.telemetry_off = o.disable_telemetry;
  // With --no-registration, the token is dropped even if --org-token was given.
  if (!o.no_registration) plan.registration_token = o.org_token;

  if (o.launch_mode != "element" && o.launch_mode != "core") throw UsageError("Unknown launch mode " + o.launch_mode);
  // Element mode only prepares and launches; it has no registration, SSH key, sudo, realm config
  // or summary steps. --realm-spec was already refused for this mode above.
  if (o.launch_mode == "element") {
    if (o.stand_spec) throw UsageError("Stand spec is not supported in 'element' mode");
    plan.steps.insert(plan.steps.end(), {Step::PrepareLaunch, Step::LaunchElement});
    return plan;
  }

  // For example, core mode with defaults gives ResolveInventories, PrepareLaunch, RegisterRealm,
  // PrepareSshKeys, RequireSudo, LaunchCore, UpdateRealmConfig, PrintSummary. A realm spec adds
  // LoadRealmSpec first and swaps RegisterRealm for UseRealmSpecIdentity.
  if (o.realm_spec) plan.steps.push_back(Step::LoadRealmSpec);
  plan.steps.push_back(Step::PrepareLaunch);
  plan.steps.push_back(o.realm_spec ? Step::UseRealmSpecIdentity : Step::RegisterRealm);
  plan.steps.insert(plan.steps.end(), {Step::PrepareSshKeys, Step::RequireSudo, Step::LaunchCore});
  if (!o.no_update_realm) plan.steps.push_back(Step::UpdateRealmConfig);
  plan.steps.push_back(Step::PrintSummary);
  if (o.settings) plan.steps.push_back(Step::CreateSettings);
  return plan;
}

}  // namespace zandrel::bootstrap
