// `version`, `latest` and `get-version`: the program's own version, the
// check for a newer release, and the version of an element project.
#include "cli/release_check.hpp"
#include "commands/registry.hpp"
#include "output/console.hpp"
#include "utils/build_info.hpp"
#include "utils/project_version.hpp"

namespace zandrel {

namespace {

void version_cmd(Invocation&) { echo(program_version()); }

void latest_cmd(Invocation& inv) {
  // The start-up check of this invocation already found nothing newer: no
  // second request.
  const auto& need_update = inv.obj().need_update;
  if (need_update.has_value() && !*need_update) {
    secho("You are using the latest version: " + program_version(), Color::Green);
    return;
  }
  check_latest_version(/*echo_on_latest=*/true);
}

void get_version_cmd(Invocation&, const std::string& element_dir) {
  // Missing paths, plain files and folders outside a git working tree fail
  // inside; the root command prints them as "Error: {e}".
  secho(get_project_version(element_dir), Color::Green);
}

}  // namespace

void register_version_commands(CommandGroup& root) {
  root.add_command("version", "", "Prints the zandrel version", {}, false,
                   [](Command& cmd) { cmd.handler(version_cmd); }, false, /*lazy=*/true);
  root.add_command("latest", "", "Check for the latest version on GitHub", {}, false,
                   [](Command& cmd) { cmd.handler(latest_cmd); }, false, /*lazy=*/true);
  root.add_command("get-version", "", "Return the version of the project", {}, false,
                   [](Command& cmd) {
                     // Checked by the version code itself, with its own messages.
                     auto dir = cmd.path("element_dir", {.required = true}, /*must_exist=*/false);
                     cmd.handler([=](Invocation& inv) { get_version_cmd(inv, *dir.get()); });
                   },
                   false, /*lazy=*/true);
}

}  // namespace zandrel
