// YAML files that commands read and write for the user (an edited
// manifest, an exported document).
#pragma once
#include <filesystem>
#include <ostream>

#include "utils/json.hpp"

namespace zandrel {

// Order-preserving YAML documents (key order as in the file).
Json load_yaml(const std::filesystem::path& path);
void dump_yaml(const Json& document, std::ostream& out);

}  // namespace zandrel
