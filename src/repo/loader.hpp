// Choosing and constructing a repository driver from the user's settings,
// the project's push section or the command line.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "repo/driver.hpp"

namespace zandrel {

// A driver from the `repositories` entry `repo_name` of the settings file.
// Failures are UnableLoadDriverError.
std::unique_ptr<AbstractRepoDriver> load_repo_driver_from_settings(const std::string& settings_path,
                                                                   const std::string& repo_name);

// The driver for a push: with `driver_kind`, that kind with the typed
// "key=value" `driver_params` (a text without "=" is an InvalidVariableError) and
// `name` = target;
// otherwise the project's push section (target by name, or its only entry),
// falling back to the settings file when the project has no push section.
// Failures are UnableLoadDriverError.
std::unique_ptr<AbstractRepoDriver> load_repo_driver(const std::string& cfg_file_name, const std::string& target,
                                                     const std::filesystem::path& project_dir,
                                                     const std::string& settings_path,
                                                     const std::string& driver_kind = "",
                                                     const std::vector<std::string>& driver_params = {});

}  // namespace zandrel
