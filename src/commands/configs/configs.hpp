// The configuration family: files the platform writes onto nodes, made from
// the caller's environment by `add-from-env`.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "utils/json.hpp"

namespace zandrel {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The process environment, in its order.
EnvVars process_environment();

// The variables under `prefix`, the prefix removed, in environment order.
EnvVars env_entries(const EnvVars& env, const std::string& prefix);
// The environment file: "{key}={value}" lines, or a JSON object.
std::string env_file_content(const EnvVars& entries, const std::string& format);

// A configuration file named by "{prefix}TEXT_{name}" and
// "{prefix}PATH_{name}".
struct ConfigFile {
  std::string name, text, path;
  bool has_text = false, has_path = false;
};
// In the order names are first met; a kind other than TEXT_ or PATH_ fails
// with the user-facing message.
std::vector<ConfigFile> config_files(const EnvVars& env, const std::string& prefix);

void add_config_commands(CommandGroup& configs);

}  // namespace zandrel
