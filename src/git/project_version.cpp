#include "git/project_version.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string_view>

#include "utils/errors.hpp"
#include "git/git_history.hpp"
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

}  // namespace

// History is read in process when the repository's layout is a plain one
// (a whole git process cost more than the rest of the command), else by the
// git tool; both list it in git log's newest-first order.
std::string get_project_version(const std::filesystem::path& path,
                                const std::vector<std::string>& rc_branches,
                                const StartVersion& start_version) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FileNotFoundError("File " + path.string() + " not found");
  if (!std::filesystem::is_directory(path, ec))
    throw ValueError("Path " + path.string() + " is not a directory");

  const HeadHistory history = read_head_history(path, kMaxCommitsBack);
  const auto& commits = history.commits;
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
  if (history.branch && std::find(rc_branches.begin(), rc_branches.end(), *history.branch) != rc_branches.end())
    prefix = "rc";

  return major + "." + minor + "." + patch + "-" + prefix + "+" + utc_stamp(head.time) + "." + head.id.substr(0, 8);
}

}  // namespace zandrel
