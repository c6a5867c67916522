// The backup schedule: named periods, the first wait before the first run
// and the choice of domains.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::backup {

// The periods of `--period` and `--offset`, in order, with their seconds.
const std::vector<std::pair<std::string, long>>& backup_periods();
std::optional<long> period_seconds(const std::string& name);

// "HH:MM:SS" as seconds since midnight; nothing when malformed.
std::optional<long> parse_time_of_day(const std::string& text);

// Seconds from `now` to the next `start` (both seconds since midnight); a
// start equal to now is tomorrow's.
long wait_until_time_of_day(long now, long start);

// The domains to back up out of `all`: the named ones (`names`), or all but
// those matching a shell pattern of `excludes` (case-sensitive).
std::vector<std::string> select_domains(const std::vector<std::string>& all, const std::vector<std::string>& names,
                                        const std::vector<std::string>& excludes);
// The named domains libvirt does not know, in the order given.
std::vector<std::string> missing_domains(const std::vector<std::string>& all, const std::vector<std::string>& names);

}  // namespace zandrel::backup
