#pragma once
#include "utils/json.hpp"

namespace zandrel {

// The final-value rule for one global value: the command line wins; else
// the specific entry (realm or context) when it holds the key, even with an
// empty value; else the file's top level; else the default.
inline Json final_value(bool given_on_cli, const Json& cli_value, const Json& entry, const Json& cfg, const std::string& key,
                        const Json& fallback) {
  if (given_on_cli) return cli_value;
  if (entry.is_object() && entry.contains(key)) return entry[key];
  if (cfg.is_object() && cfg.contains(key)) return cfg[key];
  return fallback;
}

}  // namespace zandrel
