// Pieces of the `settings` group shared by its source files.
#pragma once
#include <string>

#include "cli/command.hpp"
#include "utils/json.hpp"

namespace zandrel::settings_cmd {

// The file the command writes: the --config path of the invocation. An empty
// path loaded nothing, so writing there would replace a real file with an
// empty configuration; it is refused unless `or_default` (init, which asks
// first and replaces the whole file anyway).
std::string target_path(Invocation& inv, bool or_default = false);

// Credentials replaced by "*" for listings.
Json masked_realms(const Json& realms);
Json masked_repositories(const Json& repos);
Json masked_config(const Json& cfg);

// The settings output formats: JSON indented by two blanks (file order,
// non-ASCII escaped) or block YAML with sorted keys.
void print_data(const Json& data, const std::string& format);

// `settings init`: asks for a realm and a context and replaces the file at
// the --config path (or the default one) with them. Also run by bootstrap.
void init_cmd(Invocation& inv);
void build_init(CommandGroup& group);

}  // namespace zandrel::settings_cmd
