// The element manager's commands: the `ee` group (elements) and the other
// groups of `em`, one command or small group per file.
#pragma once
#include <optional>
#include <string>

#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "commands/base/entity_group.hpp"
#include "commands/base/records.hpp"
#include "output/console.hpp"
#include "output/io.hpp"
#include "utils/errors.hpp"

namespace zandrel {

// `install` and `update` (install.cpp).
void add_element_install(CommandGroup& ee);
// `uninstall` and `clear` (uninstall.cpp).
void add_element_uninstall(CommandGroup& ee);
// `ee clear`: uninstalls every element but the base ones; true when there
// was something to uninstall (also run before a local realm is deleted).
bool clear_elements(Invocation& inv, bool yes);
// `edit` and `define` (edit.cpp).
void add_element_edit(CommandGroup& ee);
// `show`, `ips` and `ssh` (inspect.cpp).
void add_element_inspect(CommandGroup& ee);

// The other groups of `em`: `exports`, `imports` and `resources`
// (groups.cpp), `manifests` (manifests.cpp), `services` (services.cpp).
void add_em_read_groups(CommandGroup& em);
void add_em_manifests(CommandGroup& em);
void add_em_services(CommandGroup& em);

// The columns of an element's resources (groups.cpp).
const FieldsMap& resource_columns();

// "{name} ({version})" of a record.
std::string name_and_version(const Json& record);

// The help of the `--yes`/`-y` flags.
inline constexpr const char* YES_HELP = "Automatically answer yes for all questions";

}  // namespace zandrel
