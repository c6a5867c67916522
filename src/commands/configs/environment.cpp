/*
 * Reads the process environment into ordered name/value pairs. It then picks out, by prefix, the
 * entries for an environment file and the TEXT_/PATH_ pairs that make configuration files.
 */
#include <unistd.h>

#include <map>

#include "commands/configs/configs.hpp"
#include "utils/errors.hpp"

namespace zandrel {

EnvVars process_environment() {
  EnvVars env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // An entry is split at its first '=', so values may contain '='. Entries without '=' are
    // skipped.
    if (eq == std::string::npos) continue;
    env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

EnvVars env_entries(const EnvVars& env, const std::string& prefix) {
  EnvVars out;
  for (const auto& [name, value] : env) {
    // rfind at position 0 is a prefix test. An empty prefix matches every variable.
    if (name.rfind(prefix, 0) != 0) continue;
    std::string key = name.substr(prefix.size());
    // "=value" or a key of blanks would make a line no reader takes.
    if (key.empty()) throw CommandError("Environment variable " + name + " names no key after " + prefix);
    out.emplace_back(key, value);
  }
  return out;
}

std::string env_file_content(const EnvVars& entries, const std::string& format) {
  if (format == "json") {
    Json doc = Json::object();
    for (const auto& [key, value] : entries) doc[key] = value;
    // Indented by 2. A repeated key keeps its last value here, while the env format writes a line
    // for each occurrence.
    return doc.dump(2);
  }
  std::string out;
  // Lines are joined with "\n" and get no trailing newline. An empty list gives "".
  for (const auto& [key, value] : entries) out += (out.empty() ? "" : "\n") + key + "=" + value;
  return out;
}

std::vector<ConfigFile> config_files(const EnvVars& env, const std::string& prefix) {
  std::vector<ConfigFile> files;
  std::map<std::string, size_t> index;
  for (const auto& [name, value] : env) {
    if (name.rfind(prefix, 0) != 0) continue;
    std::string key = name.substr(prefix.size());
    bool is_text = key.rfind("TEXT_", 0) == 0;
    bool is_path = key.rfind("PATH_", 0) == 0;
    // A kind without a name is no kind either.
    if ((!is_text && !is_path) || key.size() == 5) throw CommandError("Unknown kind " + key);
    std::string config = key.substr(5);
    // emplace keeps the first index, so later TEXT_ and PATH_ variables for the same name fill the
    // same ConfigFile, and a repeat overwrites the earlier value.
    auto [it, fresh] = index.emplace(config, files.size());
    if (fresh) files.push_back({config, "", ""});
    ConfigFile& f = files[it->second];
    (is_text ? f.text : f.path) = value;
    (is_text ? f.has_text : f.has_path) = true;
  }
  return files;
}

}  // namespace zandrel
