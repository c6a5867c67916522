// The `secret` group of the secret service.
#include "commands/secret/secret.hpp"

namespace zandrel {

namespace {

void build_secret(Command& node) {
  auto& secret = static_cast<CommandGroup&>(node);
  add_simple_secrets(secret);
  add_ssh_keys(secret);
}

}  // namespace

void register_secret(CommandGroup& root) {
  root.add_command({.name = "secret", .help = "Secret group in the Zandrel installation", .aliases = {"s"},
                    .is_group = true, .lazy = true, .build = build_secret});
}

}  // namespace zandrel
