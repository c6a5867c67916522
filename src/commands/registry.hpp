// Every top-level command family, for the root command.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace zandrel {

// Registers every top-level command into the root group (lazily built).
void register_all_commands(CommandGroup& root);

// How a command meets `--dry-run`.
enum class DryRunMode {
  Reads,     // changes nothing: runs as usual
  Requests,  // changes things only through the platform's API, whose changing requests are printed instead
  Own,       // prints the actions it would take itself (files it would write)
  Refused,   // cannot run dry: says so and does nothing
};

// The mode of a command, by its names below the root ("iam", "users",
// "add"); defined beside the commands.
DryRunMode dry_run_mode(const std::vector<std::string>& path);

}  // namespace zandrel
