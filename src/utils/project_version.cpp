#include "utils/project_version.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "cli/exceptions.hpp"
#include "utils/git2_library.hpp"
#include "utils/version_rules.hpp"

namespace zandrel {

namespace {

constexpr int kMaxCommitsBack = 100;

// Owning handles for libgit2 objects, freed through the loaded library.
template <typename T>
struct Git2Deleter {
  void (*free_fn)(T*);
  void operator()(T* p) const {
    if (p) free_fn(p);
  }
};
template <typename T>
using Git2Ptr = std::unique_ptr<T, Git2Deleter<T>>;

template <typename T>
Git2Ptr<T> own(T* p, void (*free_fn)(T*)) {
  return Git2Ptr<T>(p, Git2Deleter<T>{free_fn});
}

[[noreturn]] void fail(const Git2Library& git) { throw ZandrelException(git.last_error()); }

std::string oid_key(const git_oid& oid) {
  return std::string(reinterpret_cast<const char*>(oid.id), GIT_OID_RAWSZ);
}

// The order in which tag names compete: names that are versions rank above
// all others and follow the version order; the rest compare as texts. Of
// equal versions written differently (1.4.0 and v1.4.0) the name that sorts
// first wins, so the pick never depends on listing order.
bool tag_ranks_below(const std::string& a, const std::string& b) {
  const auto va = ReleaseVersion::parse(a);
  const auto vb = ReleaseVersion::parse(b);
  if (va.has_value() != vb.has_value()) return vb.has_value();
  if (va && *va != *vb) return *va < *vb;
  return va ? b < a : a < b;
}

const std::string& highest_tag(const std::vector<std::string>& names) {
  return *std::max_element(names.begin(), names.end(), tag_ranks_below);
}

// Commit id (raw bytes) to the names of the tags that point at it, annotated
// tags peeled to their commit. Tags of trees or blobs are left out.
std::unordered_map<std::string, std::vector<std::string>> tags_by_commit(const Git2Library& git,
                                                                         git_repository* repo) {
  constexpr std::string_view prefix = "refs/tags/";
  std::unordered_map<std::string, std::vector<std::string>> tags;
  git_reference_iterator* raw_iter = nullptr;
  if (git.git_reference_iterator_new(&raw_iter, repo) < 0) fail(git);
  auto iter = own(raw_iter, git.git_reference_iterator_free);
  while (true) {
    git_reference* raw_ref = nullptr;
    const int rc = git.git_reference_next(&raw_ref, iter.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) fail(git);
    auto ref = own(raw_ref, git.git_reference_free);
    const std::string_view name = git.git_reference_name(ref.get());
    if (!name.starts_with(prefix)) continue;
    // Packed refs usually carry the peeled id; otherwise read the objects.
    if (const git_oid* peeled = git.git_reference_target_peel(ref.get())) {
      tags[oid_key(*peeled)].emplace_back(name.substr(prefix.size()));
      continue;
    }
    git_object* raw_obj = nullptr;
    if (git.git_reference_peel(&raw_obj, ref.get(), GIT_OBJECT_COMMIT) < 0) continue;
    auto obj = own(raw_obj, git.git_object_free);
    tags[oid_key(*git.git_object_id(obj.get()))].emplace_back(name.substr(prefix.size()));
  }
  return tags;
}

// "major.minor.patch" with decimal numbers only, as digit strings without
// leading zeros; nothing for any other text.
std::optional<std::vector<std::string>> read_release_tag(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const auto nonzero = part.find_first_not_of('0');
    parts.emplace_back(nonzero == std::string_view::npos ? "0" : part.substr(nonzero));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return parts;
}

// Adds one to a decimal digit string of any length.
std::string increment(std::string digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return digits;
    }
    *it = '0';
  }
  return "1" + digits;
}

std::string utc_stamp(git_time_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string short_id(const git_oid& oid) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += hex[oid.id[i] >> 4];
    out += hex[oid.id[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string get_project_version(const std::filesystem::path& path,
                                const std::vector<std::string>& rc_branches,
                                const StartVersion& start_version) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FileNotFoundError("File " + path.string() + " not found");
  if (!std::filesystem::is_directory(path, ec))
    throw ValueError("Path " + path.string() + " is not a directory");

  const Git2Library& git = git2();

  // Like the git tool: a folder inside a working tree belongs to it, and the
  // search stops at GIT_CEILING_DIRECTORIES and at file-system boundaries.
  git_repository* raw_repo = nullptr;
  if (git.git_repository_open_ext(&raw_repo, path.c_str(), 0, std::getenv("GIT_CEILING_DIRECTORIES")) < 0)
    fail(git);
  auto repo = own(raw_repo, git.git_repository_free);

  git_reference* raw_head = nullptr;
  if (const int rc = git.git_repository_head(&raw_head, repo.get()); rc < 0) {
    if (rc == GIT_EUNBORNBRANCH)
      throw ZandrelException("The current branch does not have any commits yet");
    fail(git);
  }
  auto head = own(raw_head, git.git_reference_free);
  git_object* raw_head_obj = nullptr;
  if (git.git_reference_peel(&raw_head_obj, head.get(), GIT_OBJECT_COMMIT) < 0) fail(git);
  auto head_obj = own(raw_head_obj, git.git_object_free);
  const git_oid head_id = *git.git_object_id(head_obj.get());

  const auto tags = tags_by_commit(git, repo.get());
  if (auto it = tags.find(oid_key(head_id)); it != tags.end()) return highest_tag(it->second);

  // The nearest tagged commit among the newest commits of HEAD's history,
  // in the walker's default order (git's own newest-first order).
  std::optional<std::string> nearest;
  if (!tags.empty()) {
    git_revwalk* raw_walk = nullptr;
    if (git.git_revwalk_new(&raw_walk, repo.get()) < 0) fail(git);
    auto walk = own(raw_walk, git.git_revwalk_free);
    if (git.git_revwalk_sorting(walk.get(), GIT_SORT_NONE) < 0) fail(git);
    if (git.git_revwalk_push(walk.get(), &head_id) < 0) fail(git);
    git_oid id;
    for (int seen = 0; seen < kMaxCommitsBack; ++seen) {
      const int rc = git.git_revwalk_next(&id, walk.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) fail(git);
      if (auto it = tags.find(oid_key(id)); it != tags.end()) {
        // Several tags on one commit: the highest well-formed one, so a
        // stray name beside a release tag does not fail the build.
        std::vector<std::string> well_formed;
        for (const auto& name : it->second)
          if (read_release_tag(name)) well_formed.push_back(name);
        nearest = highest_tag(well_formed.empty() ? it->second : well_formed);
        break;
      }
    }
  }

  std::string major = std::to_string(start_version.major);
  std::string minor = std::to_string(start_version.minor);
  std::string patch = std::to_string(start_version.patch);
  if (nearest) {
    const auto parts = read_release_tag(*nearest);
    if (!parts)
      throw ZandrelException("Invalid format for tag " + *nearest +
                             ", expected major.minor.patch version format");
    major = (*parts)[0];
    minor = (*parts)[1];
    patch = (*parts)[2];
  }
  patch = increment(patch);

  // A detached HEAD is not on any branch, so it is a dev build.
  std::string prefix = "dev";
  if (git.git_reference_is_branch(head.get())) {
    const std::string branch = git.git_reference_shorthand(head.get());
    if (std::find(rc_branches.begin(), rc_branches.end(), branch) != rc_branches.end()) prefix = "rc";
  }

  git_commit* raw_commit = nullptr;
  if (git.git_commit_lookup(&raw_commit, repo.get(), &head_id) < 0) fail(git);
  auto commit = own(raw_commit, git.git_commit_free);

  return major + "." + minor + "." + patch + "-" + prefix + "+" +
         utc_stamp(git.git_commit_time(commit.get())) + "." + short_id(head_id);
}

}  // namespace zandrel
