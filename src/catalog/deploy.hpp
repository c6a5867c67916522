// Installing (or upgrading to) one element version from a realm repository
// that already points at the storage holding it.
#pragma once
#include <string>

#include "clients/collection_client.hpp"
#include "output/io.hpp"
#include "repo/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

inline constexpr const char* DEV_REPO_NAME = "zandrel-dev-repo";
inline constexpr long long DEV_REPO_PRIORITY = 4096;
inline constexpr double DEPLOY_TIMEOUT = 600;

// Clears earlier catalog copies of the version (only with `force`),
// refreshes the repository, waits for the version to sync, installs it or
// upgrades the installed element of that name, and waits until the element
// has stayed ACTIVE. Each wait gets the whole time-out and shows its status
// line on `io`.
void deploy_element(const Io& io, CollectionBaseClient& client, const Json& repository, const std::string& name,
                    const std::string& version, double timeout, bool force);

}  // namespace zandrel
