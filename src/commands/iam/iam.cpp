// The `iam` group: organizations and their members, projects, clients,
// identity providers, permissions, roles, their bindings, users, and what
// the current token may do.
#include "commands/iam/iam.hpp"

namespace zandrel {

namespace {

void build_iam(Command& node) {
  auto& iam = static_cast<CommandGroup&>(node);
  add_organizations(iam);
  add_organization_members(iam);
  add_projects(iam);
  add_clients(iam);
  add_idps(iam);
  add_permissions(iam);
  add_roles(iam);
  add_permission_bindings(iam);
  add_users(iam);
  add_role_bindings(iam);
  add_introspect(iam);
}

}  // namespace

void register_iam(CommandGroup& root) {
  root.add_command({.name = "iam", .help = "iam group in the Zandrel installation", .is_group = true, .lazy = true,
                    .build = build_iam});
}

}  // namespace zandrel
