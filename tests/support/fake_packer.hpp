// The packer stand-in of tools/packer-standin for tests that build elements:
// put on PATH, it records what it was given and leaves a small raw disk image
// where the build file says.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace buildtest {

namespace fs = std::filesystem;

// Writes `dir/bin/packer`, which runs the stand-in with its records kept in
// `dir`: every call appends its arguments to `dir/packer.log`, and `packer
// build` copies the generated project to `dir/project-<n>` and writes 3 MiB
// of raw disk (1 MiB of text, then zeros) to {output_directory}/{name}.raw.
// With PACKER_STANDIN_FAIL=init or =build that step exits with status 3.
inline fs::path install_fake_packer(const fs::path& dir) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::path standin = testing_support::source_dir() / "tools" / "packer-standin" / "packer";
  std::string script = "#!/bin/sh\nPACKER_STANDIN_RECORD='" + dir.string() + "' exec '" + standin.string() + "' \"$@\"\n";
  testing_support::write_file(bin / "packer", script);
  fs::permissions(bin / "packer", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return bin;
}

inline std::string path_with(const fs::path& bin) {
  const char* p = std::getenv("PATH");
  return bin.string() + ":" + (p ? p : "/usr/bin:/bin");
}

}  // namespace buildtest
