// Version texts: the release-version order shared by the release check, the
// project version, builds, repositories and deploys, and the small rules
// built on it (is it a version, is it stable, which one satisfies a range).
#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// A release version as the comparator reads it:
//
//   [v] N(.N)* [[-_.](dev|a|b|rc)[[-_.]]N] [+L(.L)*]
//
// N are decimal numbers, L are runs of letters and digits; blanks around the
// text and letter case do not matter. Release numbers compare as numbers with
// missing trailing ones counted as zero (1.9 == 1.9.0). For equal release
// numbers dev < a < b < rc < final, then the marker's number (absent = 0).
// The label after "+" only orders versions equal otherwise: no label comes
// first, then part by part, numbers numerically, a text part before a number
// part, a shorter label before a longer one with the same beginning.
class ReleaseVersion {
public:
  enum class Stage { dev, a, b, rc, final };

  // The version of `text`, or nothing when the text is not a version.
  static std::optional<ReleaseVersion> parse(std::string_view text);

  Stage stage() const { return stage_; }
  // Neither a development nor a pre-release version.
  bool is_final() const { return stage_ == Stage::final; }

  std::strong_ordering operator<=>(const ReleaseVersion& other) const;
  bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }

private:
  // Numbers are kept as digit strings without leading zeros, so no text of
  // any length can overflow.
  std::vector<std::string> release_;  // trailing zeros dropped
  Stage stage_ = Stage::final;
  std::string stage_number_ = "0";
  std::vector<std::string> label_;  // lower-case
};

// Three-way comparison of two version texts; throws ValueError
// ("Invalid version: '{text}'") when either is not a version.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The text, once surrounding blanks are removed, begins with
// "major.minor.patch" (decimal numbers) or with "latest".
bool is_version(std::string_view text);

// The comparator reads the text and it is neither dev nor a pre-release.
bool is_stable_version(std::string_view text);

// The range a dependency asks for; an absent or unreadable bound is ignored.
struct VersionRequirement {
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
};

// The newest listed version within the bounds (both ends included). With no
// usable bound, or when nothing fits, the last element of `versions` as
// given; the empty text for an empty list.
std::string get_target_version(const std::vector<std::string>& versions,
                               const VersionRequirement& req_spec);

}  // namespace zandrel
