// Outside tools of the build (packer, qemu-img, zstd, artifact scripts) run
// with the program's own standard streams, or with their output discarded.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace zandrel {

struct ChildOptions {
  std::filesystem::path cwd;  // empty: the program's current directory
  bool discard_output = false;
};

// Runs argv and waits; a non-zero exit status (or death by a signal) throws
// RunException naming the command line.
void run_child(const std::vector<std::string>& argv, const ChildOptions& opts = {});

}  // namespace zandrel
