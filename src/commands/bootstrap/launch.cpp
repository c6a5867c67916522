// Making the installation's stand: the core launch (a stand with its config
// drive, without waiting for the machine) and the element launch (one
// machine on a DHCP network, waited for until it has an address).
#include <chrono>

#include "commands/bootstrap/bootstrap.hpp"
#include "infra/driver/libvirt_driver.hpp"
#include "infra/libvirt/virsh.hpp"
#include "output/io.hpp"
#include "output/table.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/pause.hpp"
#include "utils/yaml.hpp"

namespace zandrel::bootstrap {

namespace {

using stand::Stand;

// A whole number prints without a fraction, so 120.0 gives "120"; any other value is formatted by
// cell_text.
std::string seconds_text(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) return std::to_string(static_cast<long long>(seconds));
  return cell_text(Json(seconds));
}

// The stands of that name that exist; each is deleted with `force`,
// otherwise their presence is reported (true).
bool stale_stand_blocks(AbstractLogger& log, const std::string& name, bool force, const std::string& running_warning,
                        const std::string& destroyed_info) {
  // Without force, it returns true at the first stand with a matching name. With force, it deletes
  // every such stand and returns false.
  infra::LibvirtInfraDriver driver;
  for (const auto& old : driver.list_stands()) {
    if (old.name != name) continue;
    if (!force) {
      log.warning(running_warning);
      return true;
    }
    driver.delete_stand(old);
    log.info(destroyed_info);
  }
  return false;
}

// The installation's one machine, sized by the profile, on the given networks.
Stand single_bootstrap(const LaunchPlan& plan, const stand::Network& network, std::optional<IPv4Address> core_ip) {
  // Exactly the plan's first two disks are passed on; at() throws if the plan has fewer than two.
  Stand::SingleBootstrapArgs a;
  a.name = plan.name;
  a.image = plan.image;
  a.image_uri = plan.image_uri;
  a.cores = plan.profile.cores;
  a.memory = plan.profile.memory;
  a.disks = std::vector<Json>{plan.disks.at(0), plan.disks.at(1)};
  a.core_ip = core_ip;
  a.network = network;
  a.boot_network = plan.boot_network;
  a.bootstrap_name = installation_bootstrap_name(plan.name);
  a.hypervisors = plan.hypervisors;
  return Stand::single_bootstrap_stand(a);
}

// Only the dummy networks in the spec are replaced by the plan's networks, and the plan's image is
// used only when the spec names none.
Stand stand_from_spec_file(const LaunchPlan& plan) {
  Stand s = Stand::from_spec(yaml_load(read_text_file(*plan.stand_spec)));
  if (s.network.is_dummy()) s.network = plan.network;
  if (s.boot_network.is_dummy()) s.boot_network = plan.boot_network;
  if (!s.has_bootstrap_image()) s.set_bootstrap_image(plan.image);
  return s;
}

}  // namespace

// Polls predicate every step seconds, redrawing the same line with the next spinner character
// after each failed poll. The predicate is checked before the time limit, so a poll that succeeds
// is never reported as a timeout. The limit is scaled(timeout), but the message quotes the
// unscaled timeout.
void wait_for(const Io& io, const std::function<bool()>& predicate, double timeout, double step, const std::string& title) {
  static const char spinner[] = {'-', '\\', '|', '/'};
  const std::string head = title + " ... ";
  std::fputs(head.c_str(), io.out);
  std::fflush(io.out);
  const auto start = std::chrono::steady_clock::now();
  const double limit = scaled(timeout);
  for (size_t turn = 0; !predicate(); ++turn) {
    std::fputs(("\r" + head + spinner[turn % 4]).c_str(), io.out);
    std::fflush(io.out);
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
      // The newline ends the spinner line, so the error is printed on a line of its own.
      std::fputs("\n", io.out);
      throw ZandrelException("Timeout after " + seconds_text(timeout) + " seconds");
    }
    pause_for(step);
  }
  std::fputs(("\r" + head + "ok\n").c_str(), io.out);
  std::fflush(io.out);
}

// Log-and-return cases (no hypervisors, an invalid stand, an existing stand without --force) give
// a CoreLaunch with no address rather than throwing. A failure while creating the stand removes
// the partial stand and rethrows the original error.
CoreLaunch core_launch(AbstractLogger& log, const LaunchPlan& plan) {
  CoreLaunch result;
  log.info("Starting zandrel bootstrap in 'core' mode");
  if (plan.hypervisors.empty()) {
    log.error("No hypervisors provided");
    return result;
  }
  // A --stand-spec file takes precedence; otherwise the stand is one machine on the plan's main
  // network.
  Stand stand = plan.stand_spec ? stand_from_spec_file(plan) : single_bootstrap(plan, plan.network, plan.core_ip);
  if (!stand.is_valid()) {
    log.error("Invalid stand " + stand.str() + " from spec " + plan.stand_spec.value_or("None"));
    return result;
  }
  if (stale_stand_blocks(log, plan.name, plan.force,
                         "Zandrel installation " + plan.name +
                             " is already running. Use '--force' flag to force rerun Zandrel installation.",
                         "Destroyed old Zandrel installation: " + plan.name))
    return result;

  infra::LibvirtInfraDriver driver;
  try {
    driver.create_stand(stand, plan.core_manifest, plan.platform_manifest, plan.no_start, plan.settings);
    log.info("Launched Zandrel installation in `" + plan.profile.name + "` profile");
    // password_saved stays false when no file was requested or when the save failed.
    if (plan.admin_password_file)
      result.password_saved = save_admin_password(log, *plan.admin_password_file, plan.admin_password);
  } catch (...) {
    try {
      driver.delete_stand(stand);
    } catch (const std::exception&) {
      // The original failure is the one to report.
    }
    log.error("Failed to launch Zandrel installation " + plan.name);
    throw;
  }
  // No address is reported with --no-start. The address is the network's at(2), the same index
  // plan_bootstrap uses as the default core IP.
  if (!plan.no_start) result.address = stand.network.cidr.at(2).str();
  return result;
}

// Unlike core_launch, a failed create_stand is not rolled back here, and the error propagates.
void element_launch(const Io& io, AbstractLogger& log, const LaunchPlan& plan) {
  // The machine's second interface goes on the boot network of the core launch.
  Stand stand = single_bootstrap(
      plan, stand::Network{installation_net_name(plan.name), plan.network.cidr, /*dhcp=*/true, /*managed=*/true},
      std::nullopt);
  // The function returns void, so this returns the result of log.error.
  if (!stand.is_valid()) return log.error("Invalid stand for element");
  if (stale_stand_blocks(log, plan.name, plan.force,
                         "Zandrel element " + plan.name +
                             " is already running. Use '--force' flag to force rerun zandrel element.",
                         "Destroyed old zandrel element: " + plan.name))
    return;

  infra::LibvirtInfraDriver driver;
  driver.create_stand(stand, plan.core_manifest, plan.platform_manifest, plan.no_start, plan.settings);
  log.info("Launched zandrel element " + plan.name);
  // With --no-wait, the element is launched but no address is waited for or printed.
  if (plan.no_wait) return;
  // The driver names the domain after the machine prefix and UUID.
  const std::string domain =
      infra::LibvirtInfraDriver::domain_name(plan.hypervisors.front().machine_prefix, stand.bootstraps.front());
  std::optional<std::string> ip;
  // Each poll stores the lookup in ip, and the wait ends once it holds a value; 120 s at 0.5 s
  // steps allows about 240 polls. Because wait_for returns only on success, ip is set when it is
  // dereferenced below.
  wait_for(
      io, [&] { return static_cast<bool>(ip = libvirt::get_domain_ip(domain)); }, 120, 0.5,
      "Waiting for element " + plan.name);
  log.important("The element " + plan.name + " is ready at:\nssh " + BOOTSTRAP_USER + "@" + *ip);
}

}  // namespace zandrel::bootstrap
