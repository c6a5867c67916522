// Pieces of the `settings` group shared by its source files.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "utils/errors.hpp"
#include "output/io.hpp"

#include "cli/command.hpp"
#include "settings/editing.hpp"
#include "utils/json.hpp"

namespace zandrel::settings_cmd {

// The formats of the listing commands.
inline const std::vector<std::string> OUTPUT_FORMATS = {"json", "yaml"};

// Writes the invocation's configuration back to its file.
void save(Invocation& inv);
// Writes `cfg` to `path`; in a dry run, prints what would be written
// (secrets masked) instead.
void write_config(Invocation& inv, const Json& cfg, const std::string& path);

OptionSpec required_arg();
// The same for an argument that names a realm or a context of the file.
OptionSpec required_name_arg(const std::string& completes);

// The file the command writes: the --config path of the invocation. An empty
// path loaded nothing, so writing there would replace a real file with an
// empty configuration; it is refused unless `or_default` (init, which asks
// first and replaces the whole file anyway).
std::string target_path(Invocation& inv, bool or_default = false);

// The settings output formats: JSON indented by two blanks (file order,
// non-ASCII escaped) or block YAML with sorted keys.
void print_data(const Io& io, const Json& data, const std::string& format);

// `settings init`: asks for a realm and a context and replaces the file at
// the --config path (or the default one) with them.
void init_cmd(Invocation& inv);
void build_init(CommandGroup& group);

// The commands of the group, by subject, in the order they are registered.
void add_view(CommandGroup& g);                 // view
void add_realms(CommandGroup& g);               // current-realm, use-realm, list-realms, set-realm, delete-realm
void add_repo_group(CommandGroup& g);           // repo list/add/delete
void add_values(CommandGroup& g);               // set, unset, get
void add_contexts(CommandGroup& g);             // set-context, use-context, delete-context, rename-context
void build_group(CommandGroup& g);

}  // namespace zandrel::settings_cmd
