#pragma once
#include <filesystem>
#include <string>

namespace zandrel {

// The program version, fixed when the program is built.
const std::string& program_version();

// The data folder (schemas, templates, profiles, completion scripts):
// $ZANDREL_DATA_DIR, else the installed share folder next to the binary,
// else the source tree's data folder.
std::filesystem::path data_dir();

}  // namespace zandrel
