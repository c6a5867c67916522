// The configuration file: realms, contexts, repositories and top-level
// fallbacks for the global options.
#pragma once
#include <functional>
#include <string>

#include "utils/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

// The configuration file cannot be read or written, or does not name a
// usable context; the message is the whole explanation.
class SettingsError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// ~/.zandrel, ~/.zandrel/zandrelctl.yaml (home expanded at call time).
std::string config_dir();
std::string default_config_path();

// Tells whether the invocation gave the named global option on the command
// line (not from a default or the file). Used to silence the notice.
using OptionGiven = std::function<bool(const std::string& option)>;

// Loads the configuration mapping. A missing file (or an empty path) gives
// an empty mapping and the missing-file notice unless silenced. Failures
// raise SettingsError "Error reading settings: {e}"; text that is not UTF-8
// names the file and the line. With `keep_stray_bytes` such text is read
// with a warning instead, each stray byte carried as a mark (see
// stray_bytes_to_marks) that save_config writes back as the same byte.
Json load_config(const OptionGiven& given, const std::string& cfg_path, bool silent = false,
                 bool keep_stray_bytes = false);

// Writes the mapping atomically with mode 0600, keys sorted, block style.
// Failures raise SettingsError "Error writing settings: {e}".
void save_config(const Json& cfg, const std::string& path = default_config_path());

Json get_current_realm(const Json& cfg);
Json get_realm(const Json& cfg, const std::string& name);
Json get_context(const Json& realm, const std::string& context, const std::string& realm_name);
Json get_repo(const Json& cfg, const std::string& name);

}  // namespace zandrel
