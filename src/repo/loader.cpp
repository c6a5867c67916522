/*
 * Builds a repository driver from the first source that applies: an explicit driver kind with
 * command-line parameters, then the project's push section, then the user's settings file. In both
 * configuration sources an entry's "driver" value selects the kind, and from_entry turns the
 * entry's other keys into the driver's parameters.
 */
#include "repo/loader.hpp"

#include "model/build_config.hpp"
#include "utils/errors.hpp"
#include "clients/entities.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"
#include "utils/typed_values.hpp"

namespace zandrel {

namespace {

// "driver" and any "name" of the entry are dropped, and name is set to the caller's name. For
// example, {driver: fs, path: /r, name: x} under "prod" gives {path: /r, name: prod}.
std::unique_ptr<AbstractRepoDriver> from_entry(const std::string& kind, const Json& entry, const std::string& name) {
  Json params = Json::object();
  for (const auto& [k, v] : entry.items())
    if (k != "driver" && k != "name") params[k] = v;
  params["name"] = name;
  return make_repo_driver(kind, params);
}

// A non-object entry, or a missing or null driver, gives "", which callers report as an
// unspecified driver. A non-string value such as 3 is passed on as its JSON text "3".
std::string driver_kind_of(const Json& entry) {
  if (!entry.is_object() || !entry.contains("driver") || entry["driver"].is_null()) return "";
  const Json& d = entry["driver"];
  return d.is_string() ? d.get<std::string>() : d.dump();
}

}  // namespace

std::unique_ptr<AbstractRepoDriver> load_repo_driver_from_settings(const std::string& settings_path,
                                                                   const std::string& repo_name) {
  std::string path = settings_path.empty() ? "" : expand_user(settings_path);
  std::error_code ec;
  // The message names the unexpanded path the caller gave.
  if (path.empty() || !fs::is_regular_file(path, ec)) throw UnableLoadDriverError("Settings file " + settings_path + " not found");
  Json cfg;
  try {
    cfg = yaml_load(read_text_file(path));
  } catch (const std::exception& e) {
    throw UnableLoadDriverError("Error reading settings: " + std::string(e.what()));
  }
  // An empty YAML document loads as null and is treated as an empty mapping, so it reports
  // "Repository ... not found".
  if (cfg.is_null()) cfg = Json::object();
  if (!cfg.is_object() || !cfg.contains("repositories") || !cfg["repositories"].is_object() ||
      !cfg["repositories"].contains(repo_name))
    throw UnableLoadDriverError("Repository " + repo_name + " not found in settings");
  const Json& entry = cfg["repositories"][repo_name];
  std::string kind = driver_kind_of(entry);
  if (kind.empty()) throw UnableLoadDriverError("Driver not specified for repository " + repo_name);
  return from_entry(kind, entry, repo_name);
}

std::unique_ptr<AbstractRepoDriver> load_repo_driver(const std::string& cfg_file_name, const std::string& target,
                                                     const fs::path& project_dir, const std::string& settings_path,
                                                     const std::string& driver_kind,
                                                     const std::vector<std::string>& driver_params) {
  if (!driver_kind.empty()) {
    // With an explicit kind, no configuration or settings file is read. The name is the target,
    // which may be empty.
    Json params = convert_input_multiply(driver_params);
    params["name"] = target;
    return make_repo_driver(driver_kind, params);
  }

  Json push_section;
  try {
    // A missing project configuration only means there is no push section, so loading falls back
    // to the settings file; any other error becomes UnableLoadDriverError.
    auto found = get_zandrel_config(project_dir, cfg_file_name.empty() ? "zandrel.yaml" : cfg_file_name);
    if (found.document.contains("push")) push_section = found.document["push"];
  } catch (const FileNotFoundError&) {
  } catch (const std::exception& e) {
    throw UnableLoadDriverError(e.what());
  }
  // A push section that is absent, not a mapping or empty sends the target to the settings file as
  // the repository name.
  if (!push_section.is_object() || push_section.empty()) return load_repo_driver_from_settings(settings_path, target);

  std::string name = target;
  Json entry;
  if (!target.empty()) {
    if (!push_section.contains(target)) throw UnableLoadDriverError("Target " + target + " not found in the configuration");
    entry = push_section[target];
  } else if (push_section.size() == 1) {
    name = push_section.begin().key();
    entry = push_section.begin().value();
  } else {
    std::string names;
    for (const auto& [k, v] : push_section.items()) names += (names.empty() ? "" : ", ") + quoted_literal(k);
    throw UnableLoadDriverError("Multiple push targets found ([" + names +
                                "]) in the configuration. Please specify target.");
  }
  std::string kind = driver_kind_of(entry);
  if (kind.empty()) throw UnableLoadDriverError("No driver specified in the configuration");
  return from_entry(kind, entry, name);
}

}  // namespace zandrel
