// Local stands as realms: their core address, and deleting one after
// uninstalling what runs on it.
#include "clients/ecosystem.hpp"
#include "commands/em/em.hpp"
#include "commands/realms/realms.hpp"
#include "infra/driver/libvirt_driver.hpp"
#include "infra/libvirt/virsh.hpp"
#include "output/console.hpp"
#include "output/progress_bar.hpp"
#include "settings/config.hpp"

namespace zandrel {

namespace {

inline constexpr int CLEARING_STEPS = 5;
inline constexpr double CLEARING_STEP_SECONDS = 1.0;

// Whether the invocation's realm is this stand: its endpoint's host resolves
// to the stand's core address.
bool current_realm_is(Invocation& inv, const stand::Stand& stand) {
  try {
    auto ip = get_stand_core_ip(stand);
    return ip && get_ip_from_url(inv.obj().auth_data.endpoint) == *ip;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> get_stand_core_ip(const stand::Stand& stand) {
  if (stand.network.dhcp) {
    if (stand.bootstraps.empty()) return std::nullopt;
    return libvirt::get_domain_ip(stand.bootstraps.front().name);
  }
  return stand.network.cidr.at(2).str();
}

void delete_local_realm(Invocation& inv, const stand::Stand& stand) {
  const Io& io = inv.io();
  echo(io, "Clearing local realm " + stand.name + "...");
  // Only the stand's own realm is cleared: uninstalling the elements of
  // whatever realm happens to be current would hit an unrelated realm.
  if (current_realm_is(inv, stand)) {
    try {
      if (clear_elements(inv, true)) timed_progress(io, "Waiting clearing resources...", CLEARING_STEPS, CLEARING_STEP_SECONDS);
    } catch (const Abort&) {
      throw;  // stopped at a sign-in prompt: the stand stays
    } catch (const std::exception&) {
      // The stand goes anyway.
    }
  }
  echo(io, "Deleting local realm " + stand.name + "...");
  infra::LibvirtInfraDriver().delete_stand(stand);
}

}  // namespace zandrel
