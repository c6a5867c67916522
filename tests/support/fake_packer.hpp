// A fake `packer` for tests that build elements: put on PATH, it records
// what it was given and leaves a small raw disk image where the build file says.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace buildtest {

namespace fs = std::filesystem;

// Writes the fake packer into `dir/bin` and returns that directory. Every
// call appends its arguments to `dir/packer.log`; `packer build` copies the
// generated project to `dir/project-<n>` and writes 3 MiB of raw disk
// (1 MiB of text, then zeros) to {output_directory}/{name}.raw. With
// FAKE_PACKER_FAIL=init or =build that step exits with status 3.
inline fs::path install_fake_packer(const fs::path& dir) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::string script = R"SH(#!/bin/sh
rec=")SH" + dir.string() + R"SH("
echo "$*" >> "$rec/packer.log"
step=$1
eval "last=\${$#}"
if [ "$FAKE_PACKER_FAIL" = "$step" ]; then echo "fake packer: $step failed" >&2; exit 3; fi
if [ "$step" = build ]; then
  n=$(ls -d "$rec"/project-* 2>/dev/null | wc -l)
  cp -r "$last" "$rec/project-$n"
  out=$(sed -n 's/^  default = "\(.*\)"$/\1/p' "$last/main.pkr.hcl" | head -n 1)
  name=$(sed -n 's/^    name = "\(.*\)"$/\1/p' "$last/main.pkr.hcl" | head -n 1)
  mkdir -p "$out"
  { yes "raw disk of $name" | head -c 1048576; head -c 2097152 /dev/zero; } > "$out/$name.raw"
  touch "$out/.packer-state"
fi
exit 0
)SH";
  testing_support::write_file(bin / "packer", script);
  fs::permissions(bin / "packer", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return bin;
}

inline std::string path_with(const fs::path& bin) {
  const char* p = std::getenv("PATH");
  return bin.string() + ":" + (p ? p : "/usr/bin:/bin");
}

}  // namespace buildtest
