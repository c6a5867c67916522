// The values of the global options once the configuration file is read.
#pragma once
#include <optional>
#include <string>

#include "utils/json.hpp"

namespace zandrel {

inline constexpr const char* DEFAULT_ENDPOINT = "http://localhost:11010";

// The rule for one global value: the command line wins; else the specific
// entry (realm or context) when it holds the key, even with an empty value;
// else the file's top level; else the default.
inline Json final_value(bool given_on_cli, const Json& cli_value, const Json& entry, const Json& cfg, const std::string& key,
                        const Json& fallback) {
  if (given_on_cli) return cli_value;
  if (entry.is_object() && entry.contains(key)) return entry[key];
  if (cfg.is_object() && cfg.contains(key)) return cfg[key];
  return fallback;
}

// What the command line gave for each global option; empty: not given.
struct GlobalInputs {
  std::optional<std::string> endpoint, ecosystem_endpoint, user, login, password, access_token, refresh_token,
      developer_key_path, project_id;
  std::optional<bool> check_updates;
  std::optional<double> ttl, refresh_ttl;
};

// Endpoints are looked up in the realm entry, credentials, lifetimes and the
// project in the context entry, the developer key path at the top level only.
struct FinalValues {
  std::string endpoint;
  std::optional<std::string> ecosystem_endpoint, username, login, password, access_token, refresh_token,
      developer_key_path, project_id;
  bool check_updates = false;
  // Null, or a number keeping its kind: an integer from the file stays one,
  // a lifetime from the command line is a decimal number.
  Json ttl, refresh_ttl;
};

// Throws ValueError naming the key when a lifetime in the file is no number.
FinalValues resolve_final_values(const GlobalInputs& in, const Json& cfg, const Json& realm, const Json& context);

}  // namespace zandrel
