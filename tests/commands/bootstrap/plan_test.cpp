// `bootstrap`'s plan, decided from the options alone: which steps run, in
// what order, with which networks and hypervisor, and which option sets
// are refused before anything is downloaded or made.
#include <gtest/gtest.h>

#include <functional>

#include "commands/bootstrap/bootstrap.hpp"
#include "utils/errors.hpp"

using namespace zandrel;
using namespace zandrel::bootstrap;

namespace {

// Every plan in this file starts from here because a plan with no inventory is refused with "No
// inventory specified". Without it, each refusal case below would fail on that check and never
// reach the check it targets.
BootstrapOptions with_inventory() {
  BootstrapOptions o;
  o.inventory = "0.0.6";
  return o;
}

}  // namespace

// Each case starts from an inventory-only option set, applies its lambda, and compares the whole
// ordered step list. The empty-lambda case shows that the default launch mode gives the element
// steps. `what` is streamed into the failure so a mismatch names its case.
TEST(BootstrapPlan, StepsFollowTheOptions) {
  using S = Step;
  struct Case {
    std::string what;
    std::function<void(BootstrapOptions&)> set;
    std::vector<Step> steps;
  } cases[] = {
      {"download only", [](auto& o) { o.download_only = true; o.launch_mode = "core"; },
       {S::ResolveInventories, S::ReportDownloaded}},
      {"element mode", [](auto&) {}, {S::ResolveInventories, S::PrepareLaunch, S::LaunchElement}},
      {"element mode ignores the realm steps", [](auto& o) { o.settings = true; o.no_update_realm = true; },
       {S::ResolveInventories, S::PrepareLaunch, S::LaunchElement}},
      {"core, registered",
       [](auto& o) { o.launch_mode = "core"; },
       {S::ResolveInventories, S::PrepareLaunch, S::RegisterRealm, S::PrepareSshKeys, S::RequireSudo, S::LaunchCore,
        S::UpdateRealmConfig, S::PrintSummary}},
      {"core with a realm spec, no realm update, settings after",
       [](auto& o) {
         // Against "core, registered", a realm spec inserts LoadRealmSpec right after
         // ResolveInventories and replaces RegisterRealm with UseRealmSpecIdentity.
         // no_update_realm drops UpdateRealmConfig, and settings appends CreateSettings after
         // PrintSummary.
         o.launch_mode = "core";
         o.realm_spec = "realm_spec.json";
         o.no_update_realm = true;
         o.settings = true;
       },
       {S::ResolveInventories, S::LoadRealmSpec, S::PrepareLaunch, S::UseRealmSpecIdentity, S::PrepareSshKeys,
        S::RequireSudo, S::LaunchCore, S::PrintSummary, S::CreateSettings}},
  };
  for (const auto& c : cases) {
    BootstrapOptions o = with_inventory();
    // The lambda runs after the default inventory is set, so a case can also undo it, as the first
    // refusal case does.
    c.set(o);
    EXPECT_EQ(plan_bootstrap(o).steps, c.steps) << c.what;
  }
}

// The first plan sets only a name and an org token, so every address, network and hypervisor value
// checked here is a default. Both default networks are named after "lab" and carry a true last
// flag, unlike the named bridges below.
TEST(BootstrapPlan, NetworksHypervisorAndRegistration) {
  BootstrapOptions o = with_inventory();
  o.launch_mode = "core";
  o.name = "lab";
  o.org_token = "org-1";
  BootstrapPlan p = plan_bootstrap(o);
  EXPECT_EQ(p.core_ip.str(), "10.20.0.2");
  EXPECT_EQ(p.network, (stand::Network{installation_net_name("lab"), IPv4Network::parse(GC_CIDR), false, true}));
  EXPECT_EQ(p.boot_network,
            (stand::Network{installation_boot_net_name("lab"), IPv4Network::parse(GC_BOOT_CIDR), false, true}));
  EXPECT_EQ(p.hypervisor.connection_uri, "qemu+tcp://10.20.0.1/system");
  EXPECT_EQ(p.hypervisor.network_type, "network");
  EXPECT_EQ(p.hypervisor.network, installation_net_name("lab"));
  EXPECT_EQ(p.registration_token, "org-1");
  EXPECT_EQ(p.profile.name, "small");
  ASSERT_EQ(p.repositories.size(), 1u);  // the public repository
  EXPECT_EQ(p.repositories[0].back(), '/');

  // Named bridges are used as they are; --no-registration registers anonymously.
  o.bridge = "br0";
  o.boot_bridge = "br1";
  o.cidr = "192.168.8.0/24";
  o.core_ip = "192.168.8.40";
  o.hyper_uri = "qemu+ssh://root@host/system";
  o.no_registration = true;
  o.org_token.reset();
  o.repositories = {"https://repo.example/"};
  p = plan_bootstrap(o);
  EXPECT_EQ(p.network, (stand::Network{"br0", IPv4Network::parse("192.168.8.0/24"), false, false}));
  EXPECT_EQ(p.boot_network.name, "br1");
  EXPECT_FALSE(p.boot_network.managed_network);
  EXPECT_EQ(p.core_ip.str(), "192.168.8.40");
  EXPECT_EQ(p.hypervisor.connection_uri, "qemu+ssh://root@host/system");
  // A named bridge switches the hypervisor's network type from "network" to "bridge", and the last
  // network flag turns false.
  EXPECT_EQ(p.hypervisor.network_type, "bridge");
  EXPECT_EQ(p.registration_token, std::nullopt);
  EXPECT_EQ(p.repositories, std::vector<std::string>{"https://repo.example/"});
}

// Each case must throw UsageError whose message begins with the expected text. Cases ending in ":
// " pin only the option name and leave the parser's own wording free.
TEST(BootstrapPlan, RefusedOptionSets) {
  struct Case {
    std::function<void(BootstrapOptions&)> set;
    std::string message;
  } cases[] = {
      {[](auto& o) { o.inventory.reset(); }, "No inventory specified"},
      {[](auto& o) { o.realm_spec = "s.json"; }, "--realm-spec is only supported in 'core' launch mode"},
      {[](auto& o) { o.launch_mode = "core"; o.realm_spec = "s.json"; o.org_token = ""; },
       "--realm-spec cannot be combined with --org-token or --no-registration"},
      {[](auto& o) { o.launch_mode = "core"; o.realm_spec = "s.json"; o.no_registration = true; },
       "--realm-spec cannot be combined with --org-token or --no-registration"},
      {[](auto& o) { o.cidr = "10.20.0.1/22"; }, "Invalid value for '--cidr': 10.20.0.1/22 has host bits set"},
      {[](auto& o) { o.boot_cidr = "nonsense"; }, "Invalid value for '--boot-cidr': "},
      {[](auto& o) { o.core_ip = "10.30.0.5"; }, "Core IP is not in the main network"},
      {[](auto& o) { o.core_ip = "10.20.0"; }, "Invalid value for '--core-ip': "},
      {[](auto& o) { o.stand_spec = "stand.yaml"; }, "Stand spec is not supported in 'element' mode"},
  };
  for (const auto& c : cases) {
    BootstrapOptions o = with_inventory();
    c.set(o);
    try {
      plan_bootstrap(o);
      // Reached only when plan_bootstrap returns normally. An exception of any other type escapes
      // the loop and fails the test.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& e) {
      // rfind(message, 0) returns 0 only when what() starts with message, so this is a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Nothing else is checked when only the inventories are wanted.
  BootstrapOptions o = with_inventory();
  // Download-only skips the network checks entirely: an unparsable cidr that would otherwise be
  // refused is accepted.
  o.download_only = true;
  o.cidr = "nonsense";
  EXPECT_NO_THROW(plan_bootstrap(o));
}
