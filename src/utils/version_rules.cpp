/*
 * Parses, compares and picks release versions. ReleaseVersion::parse reads trimmed, lower-cased
 * text as an optional "v", then dot-separated release numbers, an optional stage marker with a
 * number, and an optional "+" label of dot-separated parts. Numbers are kept as digit strings
 * without leading zeros, so they compare by length and then by text at any size. operator<=>
 * orders by release, then stage, stage number and label. compare_versions, is_stable_version and
 * get_target_version all go through parse, while is_version checks only the start of the text.
 */
#include "utils/version_rules.hpp"

#include <algorithm>

#include "utils/errors.hpp"

namespace zandrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::string strip_zeros(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  // An all-zero run gives "0", and "007" gives "7".
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Both arguments are digit strings without leading zeros.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros, a longer digit string is the larger number ("10" beats "9"), so no
  // conversion and no overflow is involved.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Label parts: numbers numerically; a text part sorts before a number part,
// which keeps the order transitive when the two kinds meet.
std::strong_ordering compare_label_parts(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? std::strong_ordering::greater : std::strong_ordering::less;
  return a.compare(b) <=> 0;
}

// A digit run starting at `pos`; empty when there is none.
std::string_view take_digits(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
  const std::string s = lower(trim(text));
  std::size_t pos = 0;
  if (pos < s.size() && s[pos] == 'v') ++pos;

  ReleaseVersion v;
  const auto first = take_digits(s, pos);
  if (first.empty()) return std::nullopt;
  v.release_.push_back(strip_zeros(first));
  // A dot followed by a letter introduces the marker (1.0.dev2), not a number.
  while (pos + 1 < s.size() && s[pos] == '.' && is_digit(s[pos + 1])) {
    ++pos;
    v.release_.push_back(strip_zeros(take_digits(s, pos)));
  }
  while (!v.release_.empty() && v.release_.back() == "0") v.release_.pop_back();

  if (pos < s.size() && s[pos] != '+') {
    // One separator may precede the marker, so "1.0rc1", "1.0-rc1" and "1.0_rc1" read the same.
    if (is_separator(s[pos])) ++pos;
    const std::string_view rest = std::string_view(s).substr(pos);
    static constexpr std::pair<std::string_view, Stage> markers[] = {
        {"dev", Stage::dev}, {"rc", Stage::rc}, {"a", Stage::a}, {"b", Stage::b}};
    bool found = false;
    for (const auto& [word, stage] : markers) {
      // This is a prefix match. Letters after the word are left over and fail the final end check,
      // so "1.0alpha" is refused.
      if (rest.starts_with(word)) {
        v.stage_ = stage;
        pos += word.size();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    // A separator after the marker must be followed by a digit, so "1.0rc.1" is read but "1.0rc-"
    // is not.
    if (pos < s.size() && is_separator(s[pos])) {
      ++pos;
      if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
    }
    const auto number = take_digits(s, pos);
    // With no number, stage_number_ keeps its default value.
    if (!number.empty()) v.stage_number_ = strip_zeros(number);
  }

  if (pos < s.size() && s[pos] == '+') {
    ++pos;
    while (true) {
      const std::size_t start = pos;
      while (pos < s.size() && is_lower_alnum(s[pos])) ++pos;
      // Every label part must be non-empty, so "1.0+" and "1.0+a..b" are refused.
      if (pos == start) return std::nullopt;
      std::string part = s.substr(start, pos - start);
      v.label_.push_back(all_digits(part) ? strip_zeros(part) : std::move(part));
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        continue;
      }
      break;
    }
  }

  // Any text left unread refuses the whole input; for example, "1.0rc1x" stops at the 'x'.
  if (pos != s.size()) return std::nullopt;
  return v;
}

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
  // Trailing zeros are gone, so a shorter release equal so far is the older.
  const std::size_t n = std::min(release_.size(), other.release_.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_numbers(release_[i], other.release_[i]); c != 0) return c;
  // When the common parts are equal, the longer release is newer: 1.1 sorts before 1.1.1.
  if (auto c = release_.size() <=> other.release_.size(); c != 0) return c;

  // Stages are ordered by the declared order of the Stage enumeration.
  if (auto c = stage_ <=> other.stage_; c != 0) return c;
  if (auto c = compare_numbers(stage_number_, other.stage_number_); c != 0) return c;

  const std::size_t m = std::min(label_.size(), other.label_.size());
  for (std::size_t i = 0; i < m; ++i)
    if (auto c = compare_label_parts(label_[i], other.label_[i]); c != 0) return c;
  // When the labels agree as far as both go, the one with more parts sorts after.
  return label_.size() <=> other.label_.size();
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto va = ReleaseVersion::parse(a);
  if (!va) throw ValueError("Invalid version: '" + std::string(a) + "'");
  const auto vb = ReleaseVersion::parse(b);
  if (!vb) throw ValueError("Invalid version: '" + std::string(b) + "'");
  return *va <=> *vb;
}

bool is_version(std::string_view text) {
  // Only the start is anchored and everything after the three numbers is
  // optional, so the numbers (or "latest") at the start decide.
  const std::string_view s = trim(text);
  // A plain prefix test, so any text beginning with "latest" passes.
  if (s.starts_with("latest")) return true;
  std::size_t pos = 0;
  // Needs three dot-separated digit runs at the very start: "1.2" and "v1.2.3" fail, while
  // "1.2.3rc1" passes.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    if (take_digits(s, pos).empty()) return false;
  }
  return true;
}

bool is_stable_version(std::string_view text) {
  const auto v = ReleaseVersion::parse(text);
  return v && v->is_final();
}

std::string get_target_version(const std::vector<std::string>& versions,
                               const VersionRequirement& req_spec) {
  if (versions.empty()) return {};

  auto read_bound = [](const std::optional<std::string>& bound) -> std::optional<ReleaseVersion> {
    return bound ? ReleaseVersion::parse(*bound) : std::nullopt;
  };
  // A bound that does not parse is treated as absent.
  const auto from = read_bound(req_spec.from_version);
  const auto to = read_bound(req_spec.to_version);

  // With no usable bound, the last listed text is returned as it is, even if it does not parse.
  if (from || to) {
    // Texts that do not parse are skipped. Each entry keeps a pointer to its original text, so the
    // text is returned exactly as listed.
    std::vector<std::pair<ReleaseVersion, const std::string*>> readable;
    for (const auto& text : versions)
      if (auto v = ReleaseVersion::parse(text)) readable.emplace_back(std::move(*v), &text);
    // Stable, so among equal versions the one listed last counts as newest.
    std::stable_sort(readable.begin(), readable.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    // Walks from newest to oldest and returns the first version inside both bounds; the bounds
    // themselves count as inside.
    for (auto it = readable.rbegin(); it != readable.rend(); ++it) {
      if (from && it->first < *from) continue;
      if (to && it->first > *to) continue;
      return *it->second;
    }
  }
  // This is also reached when no readable version fits the bounds.
  return versions.back();
}

}  // namespace zandrel
