// The value store's pieces: profiles, values and the variable group, which
// is also a top-level command.
#pragma once
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "clients/collection_client.hpp"
#include "utils/json.hpp"

namespace zandrel {

void add_profiles(CommandGroup& vs);
void add_values(CommandGroup& vs);
// `vv` with the given aliases.
CommandSpec variables_command(std::vector<std::string> aliases);

// The UUID of an action's target: a UUID as typed, else the first record of
// that name; none fails with "{what} with name {name} not found".
std::string first_named(CollectionBaseClient& client, const char* collection, const std::string& uuid_or_name,
                        const std::string& what);

}  // namespace zandrel
