// Files that belong to root, written through `sudo` so that the program
// itself runs unprivileged.
#pragma once
#include "utils/process.hpp"
#include <string>

namespace zandrel {

// `sudo mkdir -p` of the destination's directory, then `sudo install -m
// <mode>` of a private temporary copy of `content`, which is removed in every
// case. `mode` is an octal mode of three or four digits. A failed command
// raises RunException.
void write_root_owned_file(const std::string& content, const std::string& dest_path, const std::string& mode = "600");

}  // namespace zandrel
