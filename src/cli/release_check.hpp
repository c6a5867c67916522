// The check for a newer release of the program.
#pragma once
#include <string>

namespace zandrel {

inline constexpr double UPDATE_CHECK_INTERVAL = 3600;
// ~/.zandrel/zandrelctl.last_version_check
std::string last_check_file();

// True when a release check is due.
bool should_check_version();
// Records the current time as the last check; failures are ignored.
void save_last_check_time();
// False only when a newer release exists (and says so in yellow).
bool check_latest_version(bool echo_on_latest);

}  // namespace zandrel
