// Pieces of the `settings` group shared by its source files.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "utils/errors.hpp"
#include "output/io.hpp"

#include "cli/command.hpp"
#include "utils/json.hpp"

namespace zandrel::settings_cmd {

// The formats of the listing commands.
inline const std::vector<std::string> OUTPUT_FORMATS = {"json", "yaml"};

// The member `key` of `parent` as a mapping, made (or replaced, when the file
// holds something else there) on the way.
Json& object_member(Json& parent, const std::string& key);
bool has_object(const Json& parent, const std::string& key);
// The realm entry named `realm`, or null when the file does not hold it.
Json* find_realm(Json& cfg, const std::string& realm);
// Writes the invocation's configuration back to its file.
void save(Invocation& inv);

OptionSpec required_arg();
// The same for an argument that names a realm or a context of the file.
OptionSpec required_name_arg(const std::string& completes);

// The file the command writes: the --config path of the invocation. An empty
// path loaded nothing, so writing there would replace a real file with an
// empty configuration; it is refused unless `or_default` (init, which asks
// first and replaces the whole file anyway).
std::string target_path(Invocation& inv, bool or_default = false);

// Credentials replaced by "*" for listings.
Json masked_realms(const Json& realms);
Json masked_repositories(const Json& repos);
Json masked_config(const Json& cfg);

// The data with the stray bytes of a damaged file (see load_config) written
// as visible escapes "\xe4".
Json stray_bytes_shown(const Json& data);

// The settings output formats: JSON indented by two blanks (file order,
// non-ASCII escaped) or block YAML with sorted keys.
void print_data(const Io& io, const Json& data, const std::string& format);

// `settings init`: asks for a realm and a context and replaces the file at
// the --config path (or the default one) with them. Also run by bootstrap.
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
