/*
 * Decides whether a check for a newer release is due, records when one ran, and runs it. The time
 * of the last check is kept as seconds since the epoch in a text file under the home directory.
 * should_check_version compares that time with UPDATE_CHECK_INTERVAL, and save_last_check_time
 * rewrites it. check_latest_version asks the releases endpoint for the latest tag and compares it
 * with the running version. Failures derived from std::exception, whether in the file or on the
 * network, are caught in each function, so a check never ends a command.
 */
#include "cli/release_check.hpp"

#include <chrono>
#include <cstdio>

#include "clients/http.hpp"
#include "output/console.hpp"
#include "settings/service_addresses.hpp"
#include "utils/build_info.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/safe_text.hpp"
#include "utils/text.hpp"
#include "utils/version_rules.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

std::string last_check_file() { return (home_dir() / ".zandrel" / "zandrelctl.last_version_check").string(); }

static double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool should_check_version() {
  try {
    std::error_code ec;
    // A missing file or an empty one means no check has run yet, so one is due.
    if (!fs::exists(last_check_file(), ec)) return true;
    std::string text = trim(read_text_file(last_check_file()));
    if (text.empty()) return true;
    size_t pos = 0;
    double last = std::stod(text, &pos);
    // Text after the number (for example "123.5x") counts as unreadable, so no check is due.
    if (pos != text.size()) return false;
    // A check is due once more than 3600 seconds have passed since the stored time.
    return now_seconds() - last > UPDATE_CHECK_INTERVAL;
  } catch (const std::exception&) {
    return false;  // an unreadable time file never stops a command
  }
}

void save_last_check_time() {
  try {
    char buf[64];
    // Six decimals are written, and should_check_version reads them back with std::stod.
    std::snprintf(buf, sizeof buf, "%.6f", now_seconds());
    // The file is readable and writable by its owner and readable by everyone else.
    atomic_write_file(last_check_file(), buf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  } catch (const std::exception&) {
    // Not remembered: the check runs again next time.
  }
}

bool check_latest_version(bool echo_on_latest) {
  const std::string& version = program_version();
  try {
    HttpRequest req;
    req.url = releases_url() + "/latest";
    // Connecting and the whole exchange are each limited to one second, so a slow network delays a
    // command by about that much at most.
    req.connect_timeout_ms = 1000;
    req.total_timeout_ms = 1000;
    req.read_timeout_ms = 0;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", "zandrel/" + version}};
    // The answer body is capped at 1 MiB.
    req.max_body_bytes = size_t(1) << 20;
    HttpResponse resp = http_session().perform(req);
    // An error status is turned into an exception, which the catch below reports like any other
    // failure.
    if (resp.status >= 400) throw std::runtime_error(std::to_string(resp.status) + " Error for url: " + req.url);
    Json data = parse_json(resp.body, "the release answer");
    // find is called only on an object. A non-object answer, a missing tag or a non-string tag all
    // end in the same ValueError.
    auto tag = data.is_object() ? data.find("tag_name") : data.end();
    if (!data.is_object() || tag == data.end() || !tag->is_string())
      throw ValueError("the answer of " + req.url + " names no release ('tag_name' is missing)");
    // The tag is shown on the terminal: control characters as escapes.
    std::string latest = printable(tag->get<std::string>());
    // A positive result means the released tag is newer. An equal or older tag falls through to
    // the "latest" message.
    if (compare_versions(latest, version) > 0) {
      secho("New version available: " + latest + " (current: " + version + ") Update by:\ncurl -fsSL " + repo_base_url() +
                "/install.sh | sh",
            Color::Yellow);
      // This is the only path that returns false. Network and parse failures still return true.
      return false;
    }
    if (echo_on_latest) secho("You are using the latest version: " + version, Color::Green);
  } catch (const std::exception& e) {
    // A failed check is told, never the end of the command.
    secho("Failed to check for the latest version on GitHub: " + printable(e.what()), Color::Red);
  }
  return true;
}

}  // namespace zandrel
