#include "utils/project_version.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string_view>

#include "utils/errors.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"
#include "utils/version_rules.hpp"

namespace zandrel {

namespace {

constexpr int kMaxCommitsBack = 100;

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

std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// One line of `git log --format=%H %ct %D --decorate=full`.
struct LoggedCommit {
  std::string id;
  std::time_t time = 0;
  std::vector<std::string> tags;
  std::optional<std::string> branch;  // HEAD's branch, on HEAD's line only
};

LoggedCommit read_log_line(std::string_view line) {
  LoggedCommit c;
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
    throw ZandrelException("unexpected output of git log: " + std::string(line));
  c.id = line.substr(0, sp1);
  c.time = static_cast<std::time_t>(std::stoll(std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))));
  std::string_view refs = line.substr(sp2 + 1);
  // Ref names never hold ", " (no blanks allowed), so the list splits cleanly.
  while (!refs.empty()) {
    auto comma = refs.find(", ");
    std::string_view ref = refs.substr(0, comma);
    refs = comma == std::string_view::npos ? std::string_view{} : refs.substr(comma + 2);
    if (ref.starts_with("tag: refs/tags/")) c.tags.emplace_back(ref.substr(15));
    else if (ref.starts_with("HEAD -> refs/heads/")) c.branch = std::string(ref.substr(19));
  }
  return c;
}

}  // namespace

// History comes from the git tool itself: the same newest-first order, the
// same repository discovery and every repository format git reads, without
// loading a library (libgit2's start-up alone cost more than the walk).
std::string get_project_version(const std::filesystem::path& path,
                                const std::vector<std::string>& rc_branches,
                                const StartVersion& start_version) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FileNotFoundError("File " + path.string() + " not found");
  if (!std::filesystem::is_directory(path, ec))
    throw ValueError("Path " + path.string() + " is not a directory");

  // Annotated tags are shown on the commits they point at.
  CommandOutput out = run_command(std::vector<std::string>{"git", "-C", path.string(), "log", "--no-show-signature", "--no-color", "--clear-decorations",
                                                           "-n", std::to_string(kMaxCommitsBack), "--decorate=full",
                                                           "--format=%H %ct %D", "HEAD", "--"},
                                  false, std::map<std::string, std::string>{{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}});
  if (out.exit_code != 0) {
    std::string err = trim(out.err);
    if (err.starts_with("fatal: ")) err = err.substr(7);
    if (err.find("does not have any commits yet") != std::string::npos ||
        err.find("unknown revision or path not in the working tree") != std::string::npos)
      throw ZandrelException("The current branch does not have any commits yet");
    throw ZandrelException(err.empty() ? "git log failed with status " + std::to_string(out.exit_code) : err);
  }

  std::vector<LoggedCommit> commits;
  for (const auto& line : split(out.out, '\n'))
    if (!line.empty()) commits.push_back(read_log_line(line));
  if (commits.empty()) throw ZandrelException("The current branch does not have any commits yet");
  const LoggedCommit& head = commits.front();
  if (!head.tags.empty()) return highest_tag(head.tags);

  // The nearest tagged commit among the newest commits of HEAD's history.
  std::optional<std::string> nearest;
  for (const auto& c : commits) {
    if (c.tags.empty()) continue;
    // Several tags on one commit: the highest well-formed one, so a stray
    // name beside a release tag does not fail the build.
    std::vector<std::string> well_formed;
    for (const auto& name : c.tags)
      if (read_release_tag(name)) well_formed.push_back(name);
    nearest = highest_tag(well_formed.empty() ? c.tags : well_formed);
    break;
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
  if (head.branch && std::find(rc_branches.begin(), rc_branches.end(), *head.branch) != rc_branches.end())
    prefix = "rc";

  return major + "." + minor + "." + patch + "-" + prefix + "+" + utc_stamp(head.time) + "." + head.id.substr(0, 8);
}

}  // namespace zandrel
