// `push` (also `repo push`): copies a build output into a repository chosen
// from the command line, the project's push section or the user's settings.
#include "commands/repo/repo.hpp"
#include "repo/loader.hpp"
#include "repo/push.hpp"

namespace zandrel {

void build_push_command(Command& cmd) {
  auto project_dir = cmd.argument("project_dir", {.default_value = "."});
  auto cfg_file = cmd.text("-c,--zandrel-cfg-file",
                           {.help = "Name of the project configuration file", .default_value = "zandrel.yaml"});
  auto driver = cmd.text("-d,--driver", {.help = "Driver to use, nginx for example"});
  auto params = cmd.multiple(
      "--driver-params",
      {.help = "Additional params to pass to the driver. The format is 'key=value'. For example: --driver-params "
               "url=http://repository.zandrel.example:8080 --driver-params 'auth=[\"user\", \"password\"]'"});
  auto target = cmd.text("-t,--target", {.help = "Target repository to push to"});
  auto element_dir =
      cmd.path("-e,--element-dir", {.help = "Directory where element artifacts are stored", .default_value = "output"});
  auto force = cmd.flag("-f,--force", {.help = "Force push even if the element already exists"});
  auto latest = cmd.flag("-l,--latest", {.help = "Push the element too as the latest version (if stable version)"});
  cmd.handler([=](Invocation& inv) {
    auto repo_driver = load_repo_driver(cfg_file.value_or("zandrel.yaml"), target.value_or(""),
                                        project_dir.value_or("."), inv.obj().cfg_path, driver.value_or(""),
                                        params.all());
    do_push(*repo_driver, element_dir.value_or("output"), force.value_or(false), latest.value_or(false),
            console_logger());
  });
}

}  // namespace zandrel
