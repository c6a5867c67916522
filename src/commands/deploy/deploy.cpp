// `deploy`: installs a built element into a realm, served from this machine
// (local mode) or pushed to a configured repository first (push mode).
#include <algorithm>
#include "utils/safe_text.hpp"

#include "cli/command.hpp"
#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "output/console.hpp"
#include "output/prompt.hpp"
#include "output/selector.hpp"
#include "catalog/catalog.hpp"
#include "catalog/deploy.hpp"
#include "repo/file_server.hpp"
#include "repo/fs_driver.hpp"
#include "repo/loader.hpp"
#include "repo/local_realm.hpp"
#include "repo/push.hpp"
#include "settings/config.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "commands/base/catalog_advice.hpp"

namespace zandrel {

namespace {

const char* const kDeployHelp =
    "Deploy a built element to a realm. The element must already be built (`zandrel build`). With no --repository, "
    "the local build output is served in-process and installed directly -- no push needed. With --repository, the "
    "build is pushed first, exactly like `zandrel push`, then installed.";

const char* const kAllZerosProject = "00000000-0000-0000-0000-000000000000";

// Filled by build_deploy's handler from the parsed options, with each value_or fallback equal to
// the option's default.
struct DeployOptions {
  std::string element_dir;
  std::optional<std::string> repository;
  std::string project_id;
  std::string dev_repo_name;
  long long dev_repo_priority = DEV_REPO_PRIORITY;
  bool force = false;
  double timeout = DEPLOY_TIMEOUT;
  std::optional<std::string> element;
  std::optional<std::string> realm;
  // The configuration file that names the repositories and the realms.
  std::string settings_path;
};

// Sorted so that error messages and the selector list names in a stable order. A non-object gives
// an empty list.
std::vector<std::string> sorted_keys(const Json& mapping) {
  std::vector<std::string> names;
  if (mapping.is_object())
    for (auto it = mapping.begin(); it != mapping.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  return names;
}

// The element to deploy; nothing when the user cancels the choice.
std::optional<std::string> choose_element(const Io& io, const Json& elements,
                                          const std::optional<std::string>& wanted) {
  std::vector<std::string> names = sorted_keys(elements);
  // An element named with --element must appear in the inventory. Otherwise the error lists every
  // available name.
  if (wanted) {
    if (!elements.contains(*wanted))
      throw CommandError("Element '" + *wanted + "' not found in build inventory. Available: " + join(names, ", "));
    return *wanted;
  }
  // A single element is chosen without asking.
  if (names.size() == 1) return names[0];
  std::optional<size_t> chosen;
  try {
    chosen = select_one("Select element to deploy", names, {.io = {io.in, io.out}});
  } catch (const Abort&) {
    chosen.reset();
  }
  if (!chosen) return std::nullopt;
  return names[*chosen];
}

void deploy_cmd(Invocation& inv, const DeployOptions& args) {
  const Io& io = inv.io();
  // The build output directory is opened as a filesystem repository, and its logging is discarded.
  FSRepoDriver build_output(args.element_dir, "fs_repo", std::make_shared<DummyLogger>());
  std::error_code ec;
  // The error_code overload means a check that fails, such as for lack of permission, counts as no
  // build output rather than throwing.
  if (!fs::exists(fs::path(build_output.elements_path()) / INVENTORY_FILE, ec))
    throw CommandError("No build output found at '" + args.element_dir + "'. Run `zandrel build` first.");
  Json elements = build_output.inventories();

  // A file of its own given with -c holds the realms as well as the
  // repositories; endpoint and credentials stay the invocation's.
  const Json cfg =
      args.settings_path == inv.obj().cfg_path ? inv.obj().cfg : load_config({}, args.settings_path, /*silent=*/true);
  if (args.realm) {
    // A configuration without a "realms" section counts as having none, so any --realm then fails
    // with an empty list.
    Json realms = cfg.is_object() && cfg.contains("realms") ? cfg["realms"] : Json::object();
    if (!realms.is_object() || !realms.contains(*args.realm))
      throw CommandError("Realm '" + *args.realm + "' not found in configuration. Available: " +
                         join(sorted_keys(realms), ", "));
    // Tokens are cached per realm.
    inv.obj().auth_data.realm = *args.realm;
  }
  auto client = inv.api();

  auto name = choose_element(io, elements, args.element);
  if (!name) {
    echo(io, "No element selected, aborting");
    return;
  }
  const Json& versions = elements[*name];
  if (!versions.is_object() || versions.empty())
    throw CommandError("Element '" + *name + "' has no version in the build inventory");
  // The first version in the object's iteration order is deployed, and any other versions are
  // ignored.
  std::string version = versions.begin().key();

  // Without --realm, an empty name is what is_local_realm and local_bind_address receive.
  std::string realm_name = args.realm.value_or("");
  Json repository;
  if (!args.repository) {
    if (!is_local_realm(cfg, realm_name))
      throw CommandError("No repository specified and not a local realm. Cannot deploy without a repository.");
    // Local mode serves element_dir over HTTP on the realm's bind address. served stays in scope
    // until deploy_element returns.
    std::string host = local_bind_address(cfg, realm_name);
    auto served = serve_directory(args.element_dir, host);
    // The repository points at the served URL plus REPO_ELEMENTS_DIR and a trailing slash, and is
    // registered under --dev-repo-name.
    repository = ensure_repository(*client, args.dev_repo_name,
                                   nginx_driver_spec(served->base_url() + REPO_ELEMENTS_DIR + "/"), args.project_id,
                                   args.dev_repo_priority, "copy");
    deploy_element(io, *client, repository, *name, version, args.timeout, args.force);
  } else {
    auto driver = load_repo_driver_from_settings(args.settings_path, *args.repository);
    ConsoleLogger log(io);
    // The push happens before the URL check below, so a non-HTTP target is rejected only after the
    // push is done.
    do_push(*driver, args.element_dir, args.force, false, log);
    std::string url = driver->elements_path();
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/";
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
      throw CommandError("Push target '" + *args.repository + "' isn't network-reachable (" + url +
                         "). `zandrel deploy` push mode requires a driver that produces an HTTP(S) URL the target "
                         "realm can fetch from.");
    // Push mode registers the repository under the --repository name rather than --dev-repo-name.
    repository = ensure_repository(*client, *args.repository, nginx_driver_spec(url), args.project_id,
                                   args.dev_repo_priority, "lazy");
    deploy_element(io, *client, repository, *name, version, args.timeout, args.force);
  }
  // Name and version pass through printable before styling.
  echo_rendered(io, "Element " + styled(printable(*name + " (" + version + ")"), Color::Green, false, io.out_color) +
                        " was deployed successfully");
}

// Each option's default here is repeated in the handler's value_or calls.
void build_deploy(Command& cmd) {
  auto element_dir = cmd.path(
      "-e,--element-dir",
      {.help = "Directory where element artifacts are stored (output of `zandrel build`)", .default_value = "output"});
  auto repository = cmd.text(
      "-t,--repository",
      {.help = "Repository name (key from the `repositories` section in ~/.zandrel/zandrelctl.yaml). Selects push "
               "mode: push the build to this repository first, then install. If omitted, local mode is used instead "
               "(no push)."});
  auto project = cmd.uuid("-p,--project-id", {.help = "Project UUID, required only if the dev repository doesn't "
                                                      "exist yet",
                                              .default_value = kAllZerosProject});
  auto dev_repo_name = cmd.text("--dev-repo-name", {.help = "Name of the local dev repository used to publish deployed "
                                                            "elements",
                                                    .default_value = DEV_REPO_NAME,
                                                    .show_default = true});
  auto dev_repo_priority = cmd.integer("--dev-repo-priority", {.help = "Priority of the local dev repository (0-4096)",
                                                               .default_value = std::to_string(DEV_REPO_PRIORITY),
                                                               .show_default = true});
  auto force = cmd.flag("-f,--force", {.help = "Force push even if the element already exists (push mode only)"});
  auto timeout = cmd.number("--timeout", {.help = "Seconds to wait for repository sync and element install to complete",
                                          .default_value = "600",
                                          .show_default = true});
  auto element = cmd.text(
      "--element",
      {.help = "Name of the element to deploy from the build inventory. If omitted and multiple elements are "
               "available, an interactive prompt is shown. If only one element exists, it is selected automatically."});
  auto realm = cmd.text("-r,--realm", {.help = "Name of the realm to deploy to. If omitted, the current realm from the "
                                               "configuration is used.",
                                       .complete = "realm"});
  auto settings = cmd.text("-c,--zandrelctl-cfg-file", {.help = "Name of the zandrelctl configuration file",
                                                        .default_value = default_config_path()});
  // The option handles are captured by value, and DeployOptions is built only when the command
  // runs.
  cmd.handler([=](Invocation& inv) {
    DeployOptions args;
    args.element_dir = element_dir.value_or("output");
    args.repository = repository.get();
    args.project_id = project.value_or(kAllZerosProject);
    args.dev_repo_name = dev_repo_name.value_or(DEV_REPO_NAME);
    args.dev_repo_priority = dev_repo_priority.value_or(DEV_REPO_PRIORITY);
    args.force = force.value_or(false);
    args.timeout = timeout.value_or(DEPLOY_TIMEOUT);
    args.element = element.get();
    args.realm = realm.get();
    // Without -c, the file every other command of this run reads.
    args.settings_path = settings.given() ? expand_user(*settings.get()) : inv.obj().cfg_path;
    // The whole deploy runs inside advising_on_catalog.
    advising_on_catalog([&] { deploy_cmd(inv, args); });
  });
}

}  // namespace

void register_deploy(CommandGroup& root) {
  // Lazy, so build_deploy registers the options only when the command is built.
  root.add_command({.name = "deploy", .help = kDeployHelp, .lazy = true, .build = build_deploy});
}

}  // namespace zandrel
