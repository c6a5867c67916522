// `settings repo`: the repository entries of the settings file.
#include "commands/settings/settings.hpp"
#include "commands/base/template_output.hpp"

#include "output/console.hpp"

namespace zandrel::settings_cmd {

namespace {

// Prints the "repositories" object of the loaded configuration; when the configuration is not an
// object, has no such key or holds null there, an empty object is printed instead of failing, so a
// fresh file lists as an empty mapping.
void repo_list_cmd(Invocation& inv, const std::string& output, bool show_sensitive) {
  const Json& cfg = inv.obj().cfg;
  Json repos = cfg.is_object() && cfg.contains("repositories") && !cfg["repositories"].is_null() ? cfg["repositories"]
                                                                                                   : Json::object();
  // Secrets are masked unless --show-sensitive is given; the format goes through print_data, so a
  // template prefix, "json" or YAML all apply here.
  print_data(inv.io(), show_sensitive ? repos : masked_repositories(repos), output);
}

// Builds a new entry from scratch and stores it under the given name, so adding a name that
// already exists replaces its old entry whole rather than merging into it.
void repo_add_cmd(Invocation& inv, const std::string& repo, const std::string& driver, const std::string& url,
                  const std::optional<std::string>& username, const std::optional<std::string>& password) {
  Json& cfg = inv.obj().cfg;
  Json entry = Json::object();
  entry["driver"] = driver;
  entry["url"] = url;
  // Credentials are kept only as a pair, stored as a two-element array [username, password]; if
  // only one of the two options is given, neither is written.
  if (username && password) entry["auth"] = Json::array({*username, *password});
  object_member(cfg, "repositories")[repo] = std::move(entry);
  // The save comes before the message, so a failing save throws and nothing claims the repo was
  // set.
  save(inv);
  echo(inv.io(), "repo '" + repo + "' set");
}

// Removes one named entry and fails if the "repositories" object is missing or lacks that name;
// the error is raised before any change, so nothing is saved.
void repo_delete_cmd(Invocation& inv, const std::string& repo) {
  Json& cfg = inv.obj().cfg;
  if (!has_object(cfg, "repositories") || !cfg["repositories"].contains(repo))
    throw CommandError("repo '" + repo + "' not found");
  // Deleting the last entry leaves an empty "repositories" object in the file rather than removing
  // the key.
  cfg["repositories"].erase(repo);
  save(inv);
  echo(inv.io(), "repo '" + repo + "' deleted");
}

}  // namespace

void add_repo_group(CommandGroup& g) {
  CommandGroup& repo = g.group("repo", "Manage repository entries in the settings file");
  {
    Command& c = repo.command("list", "List repositories from the settings file");
    auto output = c.choice_or_prefixed("-o,--output", OUTPUT_FORMATS, {TEMPLATE_PREFIX, TEMPLATE_FILE_PREFIX},
                                       {.help = std::string("Output format") + TEMPLATE_OUTPUT_HELP,
                                        .default_value = "yaml",
                                        .show_default = true});
    auto sensitive = c.flag("--show-sensitive", {.help = "Show sensitive data"});
    // An absent --show-sensitive flag counts as false, so listings are masked by default.
    c.handler([=](Invocation& inv) { repo_list_cmd(inv, *output.get(), sensitive.value_or(false)); });
  }
  {
    Command& c = repo.command("add", "Add a repository entry to the settings file");
    auto name = c.argument("repo", required_arg());
    auto driver = c.text("-d,--driver", {.help = "Driver kind for the repository, e.g. nginx", .required = true});
    auto url = c.text("-u,--url", {.help = "URL of the repository", .required = true});
    auto username = c.text("--username", {.help = "Username for the repository"});
    auto password = c.text("--password", {.help = "Password for the repository"});
    // --username and --password are passed as optionals, unlike the required driver and url, which
    // are dereferenced directly.
    c.handler([=](Invocation& inv) {
      repo_add_cmd(inv, *name.get(), *driver.get(), *url.get(), username.get(), password.get());
    });
  }
  {
    Command& c = repo.command("delete", "Delete a repository from the settings file");
    auto name = c.argument("repo", required_arg());
    c.handler([=](Invocation& inv) { repo_delete_cmd(inv, *name.get()); });
  }
}

}  // namespace zandrel::settings_cmd
