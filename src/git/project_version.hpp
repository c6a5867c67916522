// The version of an element project, derived from its git history so that
// every build of an untagged commit gets a unique, ordered pre-release.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zandrel {

// Branches whose builds are release candidates rather than dev builds.
inline const std::vector<std::string> RC_BRANCHES = {"master", "main"};

struct StartVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// A tag on HEAD itself is returned as it is (the highest one when several).
// Otherwise: the nearest tag within the 100 newest commits of HEAD's history
// (which must read "major.minor.patch"), else `start_version`, with the patch
// number raised by one, as "{major}.{minor}.{patch}-{rc|dev}+{YYYYmmddHHMMSS}.{hash8}"
// from HEAD's commit time in UTC and its id. "rc" when the current branch is
// one of `rc_branches`, "dev" otherwise (also with a detached HEAD).
//
// Throws FileNotFoundError / ValueError for a missing path or one that is not
// a directory, ZandrelException with the tag-format message or git's own
// error (not a repository, no commits yet).
std::string get_project_version(const std::filesystem::path& path,
                                 const std::vector<std::string>& rc_branches = RC_BRANCHES,
                                 const StartVersion& start_version = {});

}  // namespace zandrel
