// `compute hypervisors init`: prepares this host as a hypervisor.
#include <unistd.h>

#include <cstdlib>

#include "commands/compute/compute.hpp"
#include "infra/host/hypervisor_setup.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "settings/service_addresses.hpp"

namespace zandrel {

void add_hypervisor_init(CommandGroup& hypervisors) {
  Command& init = hypervisors.command("init", "Initialize hypervisor");
  auto rom_version = init.text("--romfile-version", {.help = "version of the rom file", .default_value = "latest"});
  auto pool = init.text("--pool-name", {.help = "storage pool name", .default_value = "default"});
  auto packer = init.flag("-p,--packer", {.help = "Install packer"});
  auto user = init.text("--user", {.help = "username"});
  init.handler([=](Invocation& inv) {
    host::HypervisorSetup s;
    // The dereferences rely on the default values, which make these options always present.
    s.romfile_version = *rom_version.get();
    s.pool_name = *pool.get();
    s.install_packer = packer.value_or(false);
    s.user = user.get();
    // The USER environment value is passed on only when it is set.
    if (const char* u = std::getenv("USER")) s.env_user = u;
    // Root is judged by the effective user id being 0.
    s.as_root = geteuid() == 0;
    s.rom_base_url = rom_base_url();
    // The packer URL is built from the mirror, version and archive name, and the expected sha256
    // is passed alongside it.
    s.packer_url = packer_mirror_url() + "/packer/" + host::PACKER_VERSION + "/" + host::PACKER_ARCHIVE;
    s.packer_sha256 = packer_archive_sha256();
    ConsoleLogger log(inv.io());
    host::prepare_hypervisor(s, log);
  });
}

}  // namespace zandrel
