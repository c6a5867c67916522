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
// `edit` and `define` (edit.cpp).
void add_element_edit(CommandGroup& ee);

// "{name} ({version})" of a record.
std::string name_and_version(const Json& record);

// The help of the `--yes`/`-y` flags.
inline constexpr const char* YES_HELP = "Automatically answer yes for all questions";

}  // namespace zandrel
