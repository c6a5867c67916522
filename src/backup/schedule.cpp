/*
 * Turns scheduling options into numbers and domain lists: period names map to seconds through one
 * fixed table, and a clock time becomes seconds since midnight. The domain helpers filter
 * libvirt's list by the requested names and exclude patterns.
 */
#include "backup/schedule.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>

namespace zandrel::backup {

const std::vector<std::pair<std::string, long>>& backup_periods() {
  // Built once on first call, shortest period first.
  static const std::vector<std::pair<std::string, long>> periods = {
      {"1m", 60},     {"5m", 300},    {"15m", 900},    {"30m", 1800},   {"1h", 3600},   {"3h", 10800},
      {"6h", 21600}, {"12h", 43200}, {"1d", 86400}, {"3d", 259200}, {"7d", 604800}};
  return periods;
}

std::optional<long> period_seconds(const std::string& name) {
  for (const auto& [n, s] : backup_periods())
    if (n == name) return s;
  return std::nullopt;
}

std::optional<long> parse_time_of_day(const std::string& text) {
  // Exactly HH:MM:SS with a valid clock time (one-digit fields accepted,
  // as a time parser would).
  int h, m, s, used = 0;
  // %n records how many characters were consumed, so trailing text is rejected; "7:05:00" passes
  // and gives 25500.
  if (std::sscanf(text.c_str(), "%2d:%2d:%2d%n", &h, &m, &s, &used) != 3 || used != static_cast<int>(text.size()))
    return std::nullopt;
  // %d would also accept a sign or leading blanks; this loop rejects them.
  for (char c : text)
    if (c != ':' && (c < '0' || c > '9')) return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return std::nullopt;
  return h * 3600L + m * 60L + s;
}

// Now 3600 and start 7200 give 3600; now 7200 and start 3600 wrap past midnight to 82800.
long wait_until_time_of_day(long now, long start) { return now < start ? start - now : 86400 - now + start; }

std::vector<std::string> select_domains(const std::vector<std::string>& all, const std::vector<std::string>& names,
                                        const std::vector<std::string>& excludes) {
  std::vector<std::string> out;
  for (const auto& d : all) {
    // An empty name list means every domain; exclude patterns apply to named domains too.
    if (!names.empty() && std::find(names.begin(), names.end(), d) == names.end()) continue;
    bool excluded = std::any_of(excludes.begin(), excludes.end(),
                                [&](const std::string& p) { return ::fnmatch(p.c_str(), d.c_str(), 0) == 0; });
    if (!excluded) out.push_back(d);
  }
  return out;
}

std::vector<std::string> missing_domains(const std::vector<std::string>& all, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // A name given twice is reported once.
  for (const auto& n : names)
    if (std::find(all.begin(), all.end(), n) == all.end() && std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  return out;
}

}  // namespace zandrel::backup
