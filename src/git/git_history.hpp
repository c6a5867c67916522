// The newest commits of a working tree's HEAD with the tags on them, in the
// order `git log` lists them. Read in process from the repository's files
// when their layout is a plain one, else through the git tool; both give
// the same answer.
#pragma once
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zandrel {

struct LoggedCommit {
  std::string id;  // 40 hexadecimal digits
  std::time_t time = 0;  // committer time
  std::vector<std::string> tags;  // below refs/tags/, sorted; annotated ones peeled
  bool operator==(const LoggedCommit&) const = default;
};

struct HeadHistory {
  // Newest first (commit time, ties in the order found, each commit once),
  // up to and including the first commit with a tag, at most `max_commits`.
  std::vector<LoggedCommit> commits;
  std::optional<std::string> branch;  // HEAD's branch; nothing when detached
  bool operator==(const HeadHistory&) const = default;
};

// In process where possible, else with the git tool. Throws
// ZandrelException with git's error (not a repository, ...) or "The current
// branch does not have any commits yet".
HeadHistory read_head_history(const std::filesystem::path& dir, int max_commits);

// The two ways, for tests that hold them against each other. The direct
// reader answers nothing where it leaves the question to git.
std::optional<HeadHistory> read_head_history_direct(const std::filesystem::path& dir, int max_commits);
HeadHistory read_head_history_with_git(const std::filesystem::path& dir, int max_commits);

}  // namespace zandrel
