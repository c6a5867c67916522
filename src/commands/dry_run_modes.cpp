// Which commands can run dry, and how. A command not listed here, and not
// below a listed group, refuses a dry run: a new command must be looked at
// before `--dry-run` lets it run.
#include <utility>

#include "commands/registry.hpp"

namespace zandrel {

namespace {

using Path = std::vector<std::string>;

// The longest listed beginning of a path decides.
const std::vector<std::pair<Path, DryRunMode>>& modes() {
  using M = DryRunMode;
  static const std::vector<std::pair<Path, DryRunMode>> table = {
      // Resource families: every change is a request to the platform.
      {{"auth"}, M::Requests},
      {{"iam"}, M::Requests},
      {{"secret"}, M::Requests},
      {{"vs"}, M::Requests},
      {{"vv"}, M::Requests},
      {{"limits"}, M::Requests},
      {{"network"}, M::Requests},
      {{"rules"}, M::Requests},
      {{"dns"}, M::Requests},
      {{"compute"}, M::Requests},
      {{"cn"}, M::Requests},
      {{"configs"}, M::Requests},
      {{"ua"}, M::Requests},
      {{"em"}, M::Requests},
      {{"ee"}, M::Requests},
      {{"repo"}, M::Requests},
      {{"realms", "add"}, M::Requests},
      {{"realms", "list"}, M::Reads},
      // Below those, commands that act on machines or local files.
      {{"compute", "hypervisors", "init"}, M::Refused},
      {{"ee", "ssh"}, M::Refused},
      {{"em", "ee", "ssh"}, M::Refused},
      {{"em", "services", "restart"}, M::Refused},
      {{"repo", "push"}, M::Refused},
      // Local work that prints its own plan.
      {{"settings"}, M::Own},
      {{"init"}, M::Own},
      {{"backup"}, M::Own},
      // Commands that only read or print.
      {{"version"}, M::Reads},
      {{"latest"}, M::Reads},
      {{"get-version"}, M::Reads},
      {{"hello"}, M::Reads},
      {{"introduction"}, M::Reads},
      {{"ready_api"}, M::Reads},
      {{"autocomplete_help"}, M::Reads},
  };
  return table;
}

bool begins_with(const Path& path, const Path& prefix) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

}  // namespace

DryRunMode dry_run_mode(const std::vector<std::string>& path) {
  DryRunMode mode = DryRunMode::Refused;
  size_t best = 0;
  for (const auto& [prefix, m] : modes())
    if (prefix.size() > best && begins_with(path, prefix)) {
      best = prefix.size();
      mode = m;
    }
  return mode;
}

}  // namespace zandrel
