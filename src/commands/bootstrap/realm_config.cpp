// What bootstrap leaves on this machine besides the stand: the admin
// password file and the realm's entry in the configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/bootstrap/bootstrap.hpp"
#include "settings/config.hpp"
#include "utils/fd.hpp"
#include "utils/fs.hpp"
#include "utils/new_file.hpp"

namespace zandrel::bootstrap {

// Returns true only when the password was written. A failure deriving from std::exception is
// logged and turned into false, so the launch itself is not failed by it.
bool save_admin_password(AbstractLogger& log, const std::string& path, const std::string& password) {
  // Any ".." path component is refused before the filesystem is touched: "a/../b" is rejected,
  // while "a..b" passes.
  for (const auto& part : fs::path(path))
    if (part == "..") {
      log.error("Invalid password file path (contains '..'). Skipping save.");
      return false;
    }
  try {
    fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, so no directory is created.
    if (!parent.empty()) fs::create_directories(parent);
    // Exclusive: an existing file, or a link planted at the path, is never
    // written through; a file left half-written is removed.
    UniqueFd fd;
    try {
      fd = create_new_file(path, OWNER_ONLY);
    } catch (const std::exception&) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link counts as existing and gives the
      // warning. If nothing exists at the path, the creation error goes to the outer handler as a
      // failure.
      if (!fs::exists(fs::symlink_status(path, ec))) throw;
      log.warning("Admin password file " + path + " already exists. Skipping saving the password.");
      return false;
    }
    try {
      write_all(fd.get(), password.data(), password.size(), path);
      // A nonzero close result fails the save as well, and the partial file is then removed below.
      if (int err = fd.close()) throw_os_error(err, path);
    } catch (...) {
      ::unlink(path.c_str());
      throw;
    }
    log.info("Admin password saved to " + path);
    return true;
  } catch (const std::exception& e) {
    log.error("Failed to save admin password to " + path + ": " + e.what());
    return false;
  }
}

// Merges the realm's entry into the config file. endpoint, local and meta.cidr are always
// overwritten, while check_updates, skip_tls_verify, other meta keys, contexts and current-context
// are kept from any existing entry.
void update_realm_config(AbstractLogger& log, const std::string& cfg_path, const std::string& realm_name,
                         const std::string& realm_address, const std::string& cidr, const std::string& admin_password) {
  // Loaded with a predicate that accepts every path, and silently.
  Json cfg = load_config([](const std::string&) { return true; }, cfg_path, /*silent=*/true);
  // A config, realms table or old entry of the wrong shape is replaced by an empty object rather
  // than rejected.
  if (!cfg.is_object()) cfg = Json::object();
  if (!cfg.contains("realms") || !cfg["realms"].is_object()) cfg["realms"] = Json::object();
  Json old = cfg["realms"].value(realm_name, Json::object());
  if (!old.is_object()) old = Json::object();

  Json entry = Json::object();
  entry["endpoint"] = "http://" + realm_address + "/api/core";
  entry["check_updates"] = old.value("check_updates", Json(true));
  entry["skip_tls_verify"] = old.value("skip_tls_verify", Json(true));
  entry["local"] = true;
  Json meta = old.value("meta", Json::object());
  if (!meta.is_object()) meta = Json::object();
  meta["cidr"] = cidr;
  entry["meta"] = meta;
  Json contexts = old.value("contexts", Json::object());
  entry["contexts"] = contexts.is_null() ? Json::object() : contexts;
  entry["current-context"] = old.value("current-context", Json(nullptr));
  // Only when there are no usable contexts is an admin context written with this password and made
  // current; existing contexts keep their own credentials.
  if (!entry["contexts"].is_object() || entry["contexts"].empty()) {
    entry["contexts"] = Json{{"admin", Json{{"user", "admin"}, {"password", admin_password}}}};
    entry["current-context"] = "admin";
  }
  cfg["realms"][realm_name] = entry;
  const Json& current = cfg.value("current-realm", Json(nullptr));
  // current-realm is set only when it is absent, null or an empty string, so a realm that is
  // already current stays current.
  if (current.is_null() || (current.is_string() && current.get<std::string>().empty())) cfg["current-realm"] = realm_name;
  save_config(cfg, cfg_path);
  log.info("Realm '" + realm_name + "' configuration updated in " + cfg_path);
}

}  // namespace zandrel::bootstrap
