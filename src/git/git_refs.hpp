// Finding a git repository from a folder inside it and reading its refs
// (HEAD, branches, tags; loose files and packed-refs), read-only. Anything
// beyond the plain layouts is left to the git tool: the functions answer
// "nothing" or throw GitFormatError.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "git/git_objects.hpp"

namespace zandrel::git {

struct RepoDirs {
  std::filesystem::path git_dir;     // HEAD and the working tree's own refs
  std::filesystem::path common_dir;  // objects, config and shared refs
};

// The repository of `start` found as git finds it: the nearest `.git`
// folder or `.git` file ("gitdir: ...") upwards, with a linked worktree's
// `commondir`. Nothing when git would see it differently or could refuse
// it: GIT_* variables that steer git, a bare repository, another owner, a
// file-system boundary, an unknown repository format or extension,
// alternates, grafts, a shallow history or replaced objects.
std::optional<RepoDirs> find_repository(const std::filesystem::path& start);

struct Head {
  std::optional<ObjectId> id;         // nothing on an unborn branch
  std::optional<std::string> branch;  // below refs/heads/; nothing when detached
};

struct TagRef {
  std::string name;  // below refs/tags/
  ObjectId id;
  // packed-refs' record of what an annotated tag finally points at; when
  // `peel_known` is false the object itself has to be looked at.
  std::optional<ObjectId> peeled;
  bool peel_known = false;
};

class RefStore {
public:
  explicit RefStore(RepoDirs dirs);
  Head head();
  std::vector<TagRef> tags();

private:
  struct Packed {
    ObjectId id;
    std::optional<ObjectId> peeled;
  };
  void read_packed_refs();
  std::optional<ObjectId> resolve(const std::string& refname);
  void add_loose_tags(const std::filesystem::path& dir, const std::string& prefix, std::vector<TagRef>& out);

  RepoDirs dirs_;
  std::unordered_map<std::string, Packed> packed_;
  bool peel_trusted_ = false;
};

}  // namespace zandrel::git
