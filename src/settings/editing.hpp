// Editing the configuration mapping in memory: members made on the way,
// realm lookup, and the copies shown to users with credentials masked.
#pragma once
#include <string>

#include "utils/json.hpp"

namespace zandrel {

// The member `key` of `parent` as a mapping, made (or replaced, when the file
// holds something else there) on the way.
Json& object_member(Json& parent, const std::string& key);
bool has_object(const Json& parent, const std::string& key);
// The realm entry named `realm`, or null when the file does not hold it.
Json* find_realm(Json& cfg, const std::string& realm);

// Credentials replaced by "*" for listings.
Json masked_realms(const Json& realms);
Json masked_repositories(const Json& repos);
Json masked_config(const Json& cfg);

// The data with the stray bytes of a damaged file (see load_config) written
// as visible escapes "\xe4".
Json stray_bytes_shown(const Json& data);

}  // namespace zandrel
