// The platform's ecosystem service, which keeps the realms a user may reach,
// and the address checks the realm views need.
#pragma once
#include <memory>
#include <string>

#include "clients/credentials.hpp"
#include "clients/collection_client.hpp"

namespace zandrel {

inline constexpr const char* ECOSYSTEM_DEFAULT_SCOPE = "openid email profile project:default";
inline constexpr const char* ECOSYSTEM_PATH = "/api/ecosystem/";

// A client for the ecosystem service, signed in at once through the realm's
// IAM service with the invocation's credentials. Its address is the
// `ecosystem_endpoint`, or the realm endpoint's scheme and authority joined
// with ECOSYSTEM_PATH. `attempts` is the HTTP client's connection attempts.
std::shared_ptr<CollectionBaseClient> get_ecosystem_client(const AuthData& auth_data, int attempts = 3);

// The URL's host resolved to its first IPv4 address. Throws ValueError
// "Invalid URL: no hostname found" or "Failed to resolve hostname {hostname}: {e}".
std::string get_ip_from_url(const std::string& url);
// Whether a GET of the URL is answered within a second, whatever the status.
bool check_api(const std::string& url);

}  // namespace zandrel
