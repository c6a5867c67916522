// `repo`: the realm's repositories (list, show, delete, add, update,
// refresh, upload), their catalog, and `push`, also a top-level command.
#include "commands/repo/repo.hpp"

namespace zandrel {

namespace {

FieldsMap repository_fields() {
  return {{"UUID", "uuid"},
          {"Project", "project_id"},
          {"Name", "name"},
          {"Priority", "priority"},
          {"Refresh Rate", "refresh_rate"},
          {"Sync mode", "sync_mode"},
          {"URI", FieldFn([](const Json& r) {
             auto spec = r.find("driver_spec");
             if (spec == r.end() || !spec->is_object()) return std::string();
             auto url = spec->find("url");
             return url == spec->end() || url->is_null() ? std::string() : cell_text(*url);
           })},
          {"Status", "status"}};
}

void build_repo(Command& cmd) {
  auto& repo = static_cast<CommandGroup&>(cmd);
  EntityGroupSpec spec = group_spec("repo", "", "repository", REPOSITORY_COLLECTION, repository_fields());
  add_entity_commands(repo, spec);
  add_repo_add(repo);
  add_repo_update(repo);
  add_repo_refresh(repo);
  add_repo_upload(repo);
  add_repo_elements(repo);
  repo.add_command({.name = "push", .help = PUSH_HELP, .needs_config = false, .build = build_push_command});
}

}  // namespace

void register_repo(CommandGroup& root) {
  root.add_command({.name = "repo", .help = "Manage Zandrel repository", .is_group = true, .lazy = true,
                    .build = build_repo});
  root.add_command({.name = "push", .help = PUSH_HELP, .lazy = true, .needs_config = false,
                    .build = build_push_command});
}

}  // namespace zandrel
