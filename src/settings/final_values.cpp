#include "settings/final_values.hpp"

#include "utils/errors.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace {

// Text of a configuration value for a string setting.
std::optional<std::string> as_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return float_repr(v.get<double>());
  if (v.is_number()) return v.dump();
  return v.dump();
}

// A number from the configuration, keeping its kind: an integer (or a text
// holding one, as 'settings set' stores it) stays an integer, anything else
// becomes a decimal number. Null when absent.
Json as_number(const Json& v, const std::string& key) {
  if (v.is_null()) return nullptr;
  if (v.is_number()) return v;
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return nullptr;
    try {
      size_t pos;
      if (s.find_first_not_of("+-0123456789") == std::string::npos) {
        long long i = std::stoll(s, &pos);
        if (pos == s.size()) return i;
      }
      double d = std::stod(s, &pos);
      if (pos == s.size()) return d;
    } catch (const std::logic_error&) {
      // Not a number (or out of range): refused below.
    }
  }
  throw ValueError("invalid value for '" + key + "' in the configuration: " + v.dump());
}

bool as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_string()) {
    Json r = yaml_resolve_plain(trim(v.get<std::string>()));
    if (r.is_boolean()) return r.get<bool>();
    if (r.is_number()) return r.get<double>() != 0;
    return !v.get<std::string>().empty();
  }
  if (v.is_number()) return v.get<double>() != 0;
  return !v.empty();
}

}  // namespace

FinalValues resolve_final_values(const GlobalInputs& in, const Json& cfg, const Json& realm, const Json& context) {
  auto value = [&](const std::optional<std::string>& given, const Json& entry, const char* key, const Json& fallback) {
    return final_value(given.has_value(), given ? Json(*given) : Json(nullptr), entry, cfg, key, fallback);
  };
  auto number = [&](const std::optional<double>& given, const char* key) {
    return as_number(final_value(given.has_value(), given ? Json(*given) : Json(nullptr), context, cfg, key, nullptr), key);
  };
  FinalValues v;
  v.endpoint = as_text(value(in.endpoint, realm, "endpoint", DEFAULT_ENDPOINT)).value_or("");
  v.ecosystem_endpoint = as_text(value(in.ecosystem_endpoint, realm, "ecosystem_endpoint", nullptr));
  v.check_updates = as_bool(final_value(in.check_updates.has_value(), in.check_updates.value_or(false), realm, cfg,
                                        "check_updates", false));
  v.username = as_text(value(in.user, context, "user", nullptr));
  v.login = as_text(value(in.login, context, "login", nullptr));
  v.password = as_text(value(in.password, context, "password", nullptr));
  v.access_token = as_text(value(in.access_token, context, "access_token", nullptr));
  v.refresh_token = as_text(value(in.refresh_token, context, "refresh_token", nullptr));
  v.developer_key_path = as_text(value(in.developer_key_path, Json::object(), "developer_key_path", nullptr));
  v.ttl = number(in.ttl, "ttl");
  v.refresh_ttl = number(in.refresh_ttl, "refresh_ttl");
  v.project_id = as_text(value(in.project_id, context, "project_id", nullptr));
  return v;
}

}  // namespace zandrel
