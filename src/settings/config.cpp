/*
 * Reads, writes and queries the YAML configuration that holds realms, their contexts and
 * repositories. load_config checks that the text is UTF-8 (or turns stray bytes into marks),
 * parses it and insists on a mapping. save_config turns the marks back into bytes and writes
 * atomically. The getters take the loaded mapping and return an empty object for anything absent
 * or of the wrong type. The exception is get_context, which throws SettingsError for a missing
 * current or named context.
 */
#include "settings/config.hpp"

#include <sys/stat.h>

#include <system_error>

#include "utils/errors.hpp"
#include "output/console.hpp"
#include "settings/service_addresses.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

std::string config_dir() { return (home_dir() / ".zandrel").string(); }
std::string default_config_path() { return (home_dir() / ".zandrel" / "zandrelctl.yaml").string(); }

namespace {

// A hand-edited file may hold bytes that are not UTF-8, which no reader of
// the file takes. Either that is one error naming the line, or (for the
// commands that can repair the file) the bytes are carried through as marks
// that saving turns back into the same bytes.
std::string checked_text(std::string text, const std::string& cfg_path, bool keep_stray_bytes) {
  size_t bad = invalid_utf8_at(text);
  if (bad == std::string::npos) return text;
  std::string where = cfg_path + ", line " + std::to_string(line_at(text, bad));
  // The line number comes from the byte offset of the first invalid sequence.
  if (!keep_stray_bytes) throw ValueError(where + ": the text is not valid UTF-8");
  secho("Warning: " + where + ": the text is not valid UTF-8; those bytes are kept as they are", Color::Yellow,
        stderr);
  return stray_bytes_to_marks(text);
}

}  // namespace

Json load_config(const OptionGiven& given, const std::string& cfg_path, bool silent, bool keep_stray_bytes) {
  std::error_code ec;
  // With the error_code overload, a file that cannot be checked is treated like a missing one.
  if (!cfg_path.empty() && fs::exists(cfg_path, ec)) {
    try {
      Json cfg = yaml_load(checked_text(read_text_file(cfg_path, MAX_SETTINGS_FILE_BYTES), cfg_path, keep_stray_bytes));
      // An empty file parses to null and reads as an empty mapping.
      if (cfg.is_null()) return Json::object();
      if (!cfg.is_object())
        throw ValueError(std::string("the file must hold a mapping, not ") + (cfg.is_array() ? "a list" : "a single value"));
      return cfg;
    } catch (const std::exception& e) {
      throw SettingsError(std::string("Error reading settings: ") + e.what());
    }
  }
  // The notice is skipped when an endpoint was given along with a user or both tokens. An empty
  // OptionGiven never silences it.
  bool quiet = silent || (given && given("endpoint") &&
                          (given("user") || (given("access_token") && given("refresh_token"))));
  if (!quiet) echo("You don't have a configuration file " + cfg_path + ". Please, read the docs " + config_docs_url());
  return Json::object();
}

void save_config(const Json& cfg, const std::string& path) {
  try {
    // The owner-only permissions apply to the newly written file.
    atomic_write_file(path, marks_to_stray_bytes(yaml_dump(cfg, {.sort_keys = true})), fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::exception& e) {
    throw SettingsError(std::string("Error writing settings: ") + e.what());
  }
}

Json get_current_realm(const Json& cfg) {
  // The value is returned whatever its type; it is null when absent.
  if (cfg.is_object() && cfg.contains("current-realm")) return cfg["current-realm"];
  return nullptr;
}

Json get_realm(const Json& cfg, const std::string& name) {
  std::string realm = name;
  if (realm.empty()) {
    Json cur = get_current_realm(cfg);
    if (!cur.is_string() || cur.get<std::string>().empty()) return Json::object();
    realm = cur.get<std::string>();
  }
  if (!cfg.is_object() || !cfg.contains("realms") || !cfg["realms"].is_object()) return Json::object();
  const Json& realms = cfg["realms"];
  if (!realms.contains(realm) || !realms[realm].is_object()) return Json::object();
  return realms[realm];
}

Json get_context(const Json& realm, const std::string& context, const std::string& realm_name) {
  // A realm without contexts, or with none, gives an empty object even when a context is named.
  if (!realm.is_object() || !realm.contains("contexts") || !realm["contexts"].is_object() || realm["contexts"].empty())
    return Json::object();
  std::string name = context;
  if (name.empty()) {
    const Json cur = realm.value("current-context", Json(nullptr));
    if (!cur.is_string() || cur.get<std::string>().empty()) throw SettingsError("No current context");
    name = cur.get<std::string>();
  }
  const Json& contexts = realm["contexts"];
  if (!contexts.contains(name)) throw SettingsError("context '" + name + "' not found for realm '" + realm_name + "'");
  const Json& entry = contexts[name];
  // A context that exists but is not a mapping reads as empty.
  return entry.is_object() ? entry : Json::object();
}

Json get_repo(const Json& cfg, const std::string& name) {
  if (!cfg.is_object() || !cfg.contains("repositories") || !cfg["repositories"].is_object()) return Json::object();
  const Json& repos = cfg["repositories"];
  if (!repos.contains(name) || !repos[name].is_object()) return Json::object();
  return repos[name];
}

}  // namespace zandrel
