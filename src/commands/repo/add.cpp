// `repo add` and `repo update`: a realm repository record pointing at an
// element repository read over HTTP.
#include "commands/repo/repo.hpp"
#include "catalog/catalog.hpp"

namespace zandrel {

namespace {

// The only values --sync-mode accepts, in both add and update.
const std::vector<std::string> kSyncModes = {"copy", "lazy"};
// The statuses accepted by update's --status; add sets none.
const std::vector<std::string> kStatuses = {"NEW", "ACTIVE", "IN_PROGRESS", "DISABLED", "ERROR"};

// Shared by add and update, and ends with the example URL.
std::string url_help() {
  // Appended rather than concatenated: GCC 12 warns falsely on the temporary.
  std::string text = "URL of the repository. Example: ";
  text += EXAMPLE_REPO_URL;
  return text;
}

}  // namespace

// Registers "repo add". The handler sends a full repository record whose driver spec is built from
// the URL and optional credentials.
void add_repo_add(CommandGroup& repo) {
  Command& add = repo.command("add", "Add a new repository", {"a"});
  auto uuid = add.uuid("-u,--uuid", {.help = "UUID of the repository"});
  auto project = add.uuid("-p,--project-id",
                          {.help = "UUID of the project in which to deploy the repository", .required = true});
  // Empty-string defaults mean name and description are always sent, even when not given.
  auto name = add.text("-n,--name", {.help = "Name of the repository", .default_value = ""});
  auto description = add.text("-D,--description", {.help = "Description of the repository", .default_value = ""});
  // The 0-4096 range is only stated in the help text; this code does not check it.
  auto priority = add.integer("--priority", {.help = "Priority of the repository (0-4096)", .default_value = "2048"});
  auto refresh_rate =
      add.integer("--refresh-rate", {.help = "Refresh rate of the repository in seconds", .default_value = "3600"});
  auto sync_mode = add.choice("--sync-mode", kSyncModes, {.help = "Sync mode of the repository", .default_value = "lazy"});
  auto url = add.text("--repo-url", {.help = url_help(), .required = true});
  auto user = add.text("--repo-user", {.help = "Username for the repository"});
  auto password = add.text("--repo-password", {.help = "Password for the repository"});
  add.handler([=](Invocation& inv) {
    // The value_or fallbacks repeat the option defaults, so every field is present in the body;
    // uuid falls back to a fresh random one.
    Json body{{"uuid", uuid.get().value_or(random_uuid4())},
              {"project_id", *project.get()},
              {"name", name.value_or("")},
              {"description", description.value_or("")},
              {"priority", priority.value_or(2048)},
              {"refresh_rate", refresh_rate.value_or(3600)},
              {"sync_mode", sync_mode.value_or("lazy")},
              {"driver_spec", nginx_driver_spec(*url.get(), user.get(), password.get())}};
    add_and_show(inv, REPOSITORY_COLLECTION, body);
  });
}

// Registers "repo update". Only the options given become fields of the update.
void add_repo_update(CommandGroup& repo) {
  Command& update = repo.command("update", "Update repository", {"u"});
  auto target = update.argument("uuid");
  // Unlike add, no option here has a default, so an omitted option is never sent.
  auto project = update.uuid("-p,--project-id", {.help = "UUID of the project in which to deploy the repository"});
  auto name = update.text("-n,--name", {.help = "Name of the repository"});
  auto description = update.text("-D,--description", {.help = "Description of the repository"});
  auto priority = update.integer("--priority", {.help = "Priority of the repository (0-4096)"});
  auto refresh_rate = update.integer("--refresh-rate", {.help = "Refresh rate of the repository in seconds"});
  auto sync_mode = update.choice("--sync-mode", kSyncModes, {.help = "Sync mode of the repository"});
  auto url = update.text("--repo-url", {.help = url_help()});
  auto user = update.text("--repo-user", {.help = "Username for the repository"});
  auto password = update.text("--repo-password", {.help = "Password for the repository"});
  // Only update can set the status, from kStatuses.
  auto status = update.choice("--status", kStatuses, {.help = "Status of the repository"});
  update.handler([=](Invocation& inv) {
    Json fields = Json::object();
    if (auto v = project.get()) fields["project_id"] = *v;
    if (auto v = name.get()) fields["name"] = *v;
    if (auto v = description.get()) fields["description"] = *v;
    if (auto v = priority.get()) fields["priority"] = *v;
    if (auto v = refresh_rate.get()) fields["refresh_rate"] = *v;
    if (auto v = sync_mode.get()) fields["sync_mode"] = *v;
    if (auto v = status.get()) fields["status"] = *v;
    // Credentials only travel inside a driver spec, which needs its URL.
    if (auto v = url.get()) fields["driver_spec"] = nginx_driver_spec(*v, user.get(), password.get());
    auto client = inv.api();
    // With no options given, an empty field object is sent.
    show_data(inv.io(), update_entity(*client, REPOSITORY_COLLECTION, *target.get(), fields));
  });
}

}  // namespace zandrel
