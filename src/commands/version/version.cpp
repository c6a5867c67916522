// `version`, `latest` and `get-version`: the program's own version, the
// check for a newer release, and the version of an element project.
#include "cli/command.hpp"
#include "cli/release_check.hpp"
#include "output/console.hpp"
#include "utils/build_info.hpp"
#include "git/project_version.hpp"

namespace zandrel {

namespace {

void version_cmd(Invocation& inv) { echo(inv.io(), program_version()); }

void latest_cmd(Invocation& inv) {
  // The start-up check of this invocation already found nothing newer: no
  // second request.
  const auto& need_update = inv.obj().need_update;
  if (need_update.has_value() && !*need_update) {
    secho(inv.io(), "You are using the latest version: " + program_version(), Color::Green);
    return;
  }
  check_latest_version(/*echo_on_latest=*/true);
}

void get_version_cmd(Invocation& inv, const std::string& element_dir) {
  // Missing paths, plain files and folders outside a git working tree fail
  // inside; the root command prints them as "Error: {e}".
  secho(inv.io(), get_project_version(element_dir), Color::Green);
}

}  // namespace

void register_version(CommandGroup& root) {
  root.add_command({.name = "version",
                    .help = "Prints the zandrel version",
                    .lazy = true,
                    .needs_config = false,
                    .build = [](Command& cmd) { cmd.handler(version_cmd); }});
  root.add_command({.name = "latest",
                    .help = "Check for the latest version on GitHub",
                    .lazy = true,
                    .needs_config = false,
                    .build = [](Command& cmd) { cmd.handler(latest_cmd); }});
  root.add_command({.name = "get-version",
                    .help = "Return the version of the project",
                    .lazy = true,
                    .needs_config = false,
                    .build = [](Command& cmd) {
                      // Checked by the version code itself, with its own messages.
                      auto dir = cmd.path("element_dir", {.required = true}, /*must_exist=*/false);
                      cmd.handler([=](Invocation& inv) { get_version_cmd(inv, *dir.get()); });
                    }});
}

}  // namespace zandrel
