// The build's output directory is emptied with --force: never let that be a
// directory that holds the project or what it is built from.
#pragma once
#include <filesystem>

#include "utils/json.hpp"

namespace zandrel {

// Throws ValueError when `output` is the project directory or a directory
// holding it (`.`, `..`, `~`), the home or root directory, anything inside a
// `.git` directory, or a directory that holds the build configuration or a
// path it names (manifests, scripts, artifacts, local dependencies).
// `cfg_document` may be null when no configuration was found.
void check_output_directory(const std::filesystem::path& output, const std::filesystem::path& project_dir,
                            const Json* cfg_document, const std::filesystem::path& cfg_file);

}  // namespace zandrel
