// The `repo` group's pieces (the realm's repository records, their
// catalog, and pushing builds), one command or small group per file.
#pragma once
#include "utils/errors.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "output/console.hpp"
#include "output/table.hpp"

namespace zandrel {

// What a repository URL looks like, for help texts.
inline constexpr const char* EXAMPLE_REPO_URL = "https://repository.zandrel.example/zandrel-elements/";

void add_repo_add(CommandGroup& repo);
void add_repo_update(CommandGroup& repo);
void add_repo_refresh(CommandGroup& repo);
void add_repo_upload(CommandGroup& repo);
void add_repo_elements(CommandGroup& repo);
// The body of `push`, reachable as `repo push` and as a top-level command.
void build_push_command(Command& cmd);

inline constexpr const char* PUSH_HELP = "Push the element to the repository";

}  // namespace zandrel
