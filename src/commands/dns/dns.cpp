// The `dns` group: domains and their records.
#include "commands/dns/dns.hpp"

namespace zandrel {

namespace {

void build_dns(Command& node) {
  auto& dns = static_cast<CommandGroup&>(node);
  add_domains(dns);
  add_records(dns);
}

}  // namespace

void register_dns(CommandGroup& root) {
  root.add_command(
      {.name = "dns", .help = "dns group in the Zandrel installation", .is_group = true, .lazy = true, .build = build_dns});
}

}  // namespace zandrel
