// `realms ssh`: an interactive SSH session on a local stand's core machine.
#include "commands/realms/realms.hpp"
#include "infra/driver/libvirt_driver.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "ssh/session.hpp"
#include "utils/command_args.hpp"
#include "utils/errors.hpp"
#include "utils/process.hpp"

namespace zandrel {

// Registers "realms ssh". It picks one local stand and runs ssh attached to the terminal on its
// core machine.
void add_realms_ssh(CommandGroup& realms) {
  Command& ssh = realms.command("ssh", "Connect to local realm");
  auto realm = ssh.text("-r,--realm", {.help = "Realm to connect to"});
  auto username = ssh.text("-u,--username", {.help = "Default username", .default_value = "ubuntu"});
  ssh.handler([=](Invocation& inv) {
    // ssh would read "-..." as one of its own options.
    try {
      require_user_name(*username.get());
    } catch (const ValueError& e) {
      // An invalid user name becomes a usage error.
      throw UsageError(e.what());
    }
    ConsoleLogger log(inv.io());
    auto stands = infra::LibvirtInfraDriver().list_stands();
    if (stands.empty()) return log.warning("No zandrel realms found");
    auto wanted = realm.get();
    // With exactly one stand, --realm may be omitted; with several, it is needed.
    if (stands.size() > 1 && !wanted) return log.warning("Multiple zandrel realms found, please specify one");
    const stand::Stand* chosen = nullptr;
    for (const auto& s : stands)
      if (!wanted || s.name == *wanted) chosen = &s;
    if (!chosen) throw UsageError("No zandrel realm found");
    auto ip = get_stand_core_ip(*chosen);
    if (!ip) throw CommandError("The core machine of realm " + chosen->name + " has no address yet");
    // Flushes buffered output so it appears before ssh takes over the terminal.
    std::fflush(inv.io().out);
    // "--" ends ssh's own options, so the destination is never read as one.
    run_attached({"ssh", "--", ssh_destination(*username.get(), *ip)});
  });
}

}  // namespace zandrel
