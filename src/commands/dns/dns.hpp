// The `dns` group's pieces: domains and the records within a domain.
#pragma once
#include "cli/command.hpp"

namespace zandrel {

void add_domains(CommandGroup& dns);
void add_records(CommandGroup& dns);

}  // namespace zandrel
