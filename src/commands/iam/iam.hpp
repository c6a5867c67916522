// The `iam` group's pieces: one group (or command) per source file, each
// added to the `iam` group by its `add_*` function.
#pragma once
#include "utils/errors.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/add_options.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "output/console.hpp"
#include "output/table.hpp"
#include "utils/text.hpp"

namespace zandrel {

void add_organizations(CommandGroup& iam);
void add_organization_members(CommandGroup& iam);
void add_projects(CommandGroup& iam);
void add_clients(CommandGroup& iam);
void add_idps(CommandGroup& iam);
void add_permissions(CommandGroup& iam);
void add_roles(CommandGroup& iam);
void add_permission_bindings(CommandGroup& iam);
void add_users(CommandGroup& iam);
void add_role_bindings(CommandGroup& iam);
void add_introspect(CommandGroup& iam);

}  // namespace zandrel
