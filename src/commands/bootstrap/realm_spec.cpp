// The realm spec file: a realm identity assigned in advance by the
// ecosystem service.
#include "commands/bootstrap/bootstrap.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

namespace zandrel::bootstrap {

namespace {

// A key is missing when it is absent or null. With empty_counts, an empty string, object or array
// is missing too.
bool missing(const Json& spec, const char* key, bool empty_counts) {
  if (!spec.contains(key) || spec[key].is_null()) return true;
  if (!empty_counts) return false;
  const Json& v = spec[key];
  return (v.is_string() && v.get<std::string>().empty()) || ((v.is_object() || v.is_array()) && v.empty());
}

// Strings are returned without quotes; any other value becomes its JSON text, so 42 gives "42".
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// A read failure is a CommandError; invalid JSON, a non-object, an unsupported version or missing
// keys are UsageErrors.
RealmSpec load_realm_spec(const std::string& path) {
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const std::exception& e) {
    throw CommandError("Failed to read realm spec " + path + ": " + e.what());
  }
  Json spec;
  try {
    spec = Json::parse(text);
  } catch (const Json::exception& e) {
    throw UsageError("Realm spec " + path + " is not a valid JSON file: " + e.what());
  }
  if (!spec.is_object()) throw UsageError("Realm spec " + path + " must be a JSON object");
  // An absent version counts as 1, while the string "1" is rejected because it does not equal the
  // number 1.
  Json version = spec.value("version", Json(1));
  if (version != Json(1)) throw UsageError("Unsupported realm spec version: " + text_of(version));

  std::vector<std::string> absent;
  for (const char* key : {"realm_uuid", "realm_secret", "realm_tokens", "ecosystem_endpoint", "admin_password"})
    if (missing(spec, key, std::string(key) != "realm_tokens")) absent.push_back(key);
  if (!absent.empty()) throw UsageError("Realm spec " + path + " misses required keys: " + join(absent, ", "));

  RealmSpec out;
  out.realm_uuid = text_of(spec["realm_uuid"]);
  out.realm_secret = text_of(spec["realm_secret"]);
  out.realm_tokens = spec["realm_tokens"];
  out.ecosystem_endpoint = text_of(spec["ecosystem_endpoint"]);
  out.admin_password = text_of(spec["admin_password"]);
  Json telemetry = spec.value("disable_telemetry", Json(false));
  // A boolean is used as is. null and 0 mean false, and any other value, for example "no", means
  // true.
  out.disable_telemetry = telemetry.is_boolean() ? telemetry.get<bool>() : !telemetry.is_null() && telemetry != Json(0);
  // A non-string ssh_public_key is ignored rather than rejected.
  if (spec.contains("ssh_public_key") && spec["ssh_public_key"].is_string())
    out.ssh_public_key = spec["ssh_public_key"].get<std::string>();
  return out;
}

}  // namespace zandrel::bootstrap
