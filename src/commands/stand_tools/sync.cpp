// `sync`: copies an element's source checkout onto the machines that run it,
// with rsync over SSH through a key pair and key secrets that live only for
// the command.
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/stand_tools/stand_tools.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "output/prompt.hpp"
#include "ssh/key_secrets.hpp"
#include "ssh/keys.hpp"
#include "ssh/session.hpp"
#include "ssh/targets.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// The top directory of the git working tree at `dir` (not searched upwards).
std::string working_tree(const std::string& dir) {
  std::error_code ec;
  fs::path wanted = fs::canonical(dir, ec);
  if (ec) throw CommandError("Project directory " + dir + " does not exist");
  auto r = run_command(std::vector<std::string>{"git", "-C", wanted.string(), "rev-parse", "--show-toplevel"}, false);
  if (r.exit_code != 0 || fs::canonical(trim(r.out), ec) != wanted)
    throw CommandError(dir + " is not the top directory of a git working tree");
  return wanted.string();
}

// What `sync` was asked for.
struct SyncOptions {
  std::optional<std::string> target_dir;
  std::string name, login, project_dir;
  bool yes = false;
};

// Copies the working tree to every machine of the element with rsync over a
// temporary SSH key.
void sync_cmd(Invocation& inv, const SyncOptions& o) {
  auto client = inv.api();
  std::string work = working_tree(o.project_dir);
  const std::string& element_name = o.name;
  if (!o.target_dir && element_name.empty())
    throw UsageError("Please specify target directory or element name");
  std::string target = o.target_dir.value_or("/opt/" + element_name + "/");

  Json element = get_entity(*client, ELEMENT_COLLECTION, element_name);
  auto targets = get_compute_targets_from_element(*client, element);
  const std::string& login = o.login;
  check_destinations(login, targets);
  auto keys = generate_keys(generate_random_ssh_key_name());
  TemporarySshKeys secrets(*client);
  for (const auto& t : targets) secrets.add(t, keys.name(), keys.public_key_text(), login);
  secrets.wait_active();

  const std::string transport = "ssh -i " + keys.private_key().string() +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
  for (const auto& t : targets)
    for (const auto& ip : t.ips) {
      if (!ip) continue;  // a machine without an address cannot be reached
      // The address comes from the platform: "user@host:dir" must not
      // name a local path or an option.
      const std::string destination = ssh_destination(login, *ip) + ":" + target;
      if (!o.yes && !confirm(inv.io(), "Do you want to deploy code to " + *ip + "?", std::nullopt)) continue;
      auto r = run_command(
          std::vector<std::string>{"rsync", "-e", transport, "-avzr", "--exclude=.*", "--exclude=__pycache__",
                                   "--exclude=output", "--", work + "/", destination},
          false);
      if (r.exit_code != 0) throw CommandError(trim(r.err));
      echo(inv.io(), "Deployed code from " + work + " to " + *ip + ":" + target);
    }
}

}  // namespace

void build_sync(Command& cmd) {
  auto target_dir = cmd.path("-t,--target-dir", {.help = "Directory to copy zandrel core to"});
  auto name = cmd.text("-n,--name", {.help = "Element name", .default_value = "core"});
  auto user = cmd.text("--user", {.help = "ssh user name"});
  auto yes = cmd.flag("--y,-y", {.help = "Automatically answer yes for all questions"});
  auto project_dir = cmd.argument("PROJECT_DIR", {.default_value = "."});
  cmd.handler([=](Invocation& inv) {
    sync_cmd(inv, {.target_dir = target_dir.get(),
                   .name = name.value_or(""),
                   .login = user.get().value_or(DEFAULT_SSH_USER),
                   .project_dir = project_dir.value_or("."),
                   .yes = yes.value_or(false)});
  });
}

}  // namespace zandrel
