// The `realms` group: one view over the realms of the ecosystem service,
// the stands on this machine and the configured realms; adding and deleting
// realms, and SSH to a local stand's core machine.
#pragma once
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "stand/model.hpp"

namespace zandrel {

inline constexpr const char* REALM_ENTITY = "realm";

void add_realms_ssh(CommandGroup& realms);
void add_realms_list(CommandGroup& realms);
void add_realms_add(CommandGroup& realms);
void add_realms_delete(CommandGroup& realms);

// The address of a local stand's core machine: the DHCP lease of its first
// bootstrap machine when the main network has DHCP (maybe none yet),
// otherwise the address at index 2 of the main network.
std::optional<std::string> get_stand_core_ip(const stand::Stand& stand);

// Uninstalls the elements of the stand's realm (when that realm is the
// current one), waits a little for their resources to go, then deletes the
// stand. Failures of the clearing are ignored.
void delete_local_realm(Invocation& inv, const stand::Stand& stand);

}  // namespace zandrel
