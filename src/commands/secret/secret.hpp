// The `secret` group's pieces: certificates, passwords and RSA keys, which
// share one add/update pattern, and SSH keys placed on compute targets.
#pragma once
#include "cli/command.hpp"

namespace zandrel {

void add_simple_secrets(CommandGroup& secret);
void add_ssh_keys(CommandGroup& secret);

}  // namespace zandrel
