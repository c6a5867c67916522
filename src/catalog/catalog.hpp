// The realm's side of element delivery: repository records that point at a
// storage, manifests uploaded into a repository, and the waits for the
// repository catalog and the element manager to settle. Shared by push,
// deploy and the element install commands.
#pragma once
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clients/collection_client.hpp"
#include "output/io.hpp"
#include "repo/errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

inline constexpr double POLL_INTERVAL = 2.0;
// Consecutive ACTIVE observations a deployment waits for: the element
// manager may report ACTIVE, IN_PROGRESS, ACTIVE while it finishes.
inline constexpr int STABLE_CHECKS = 10;
// Repositories this program creates or repoints are refreshed on demand,
// so their own refresh is pushed a year away.
inline constexpr long long MANAGED_REFRESH_RATE = 31536000;

// The driver spec of a realm repository read over HTTP.
Json nginx_driver_spec(const std::string& url, const std::optional<std::string>& username = std::nullopt,
                       const std::optional<std::string>& password = std::nullopt);

// The last segment of a catalog entry's `repository` reference; empty when
// it is missing or not text.
std::string extract_repository_uuid(const Json& repo_element);

// How far a wait has got, after each poll: "status SYNCING, 12 s".
using WaitProgress = std::function<void(const std::string&)>;

// Polls the catalog until it lists `name` `version` of the repository with
// one of `statuses`; the catalog is read at least once. Times out with a
// CatalogError.
Json wait_for_repo_element(CollectionBaseClient& client, const std::string& repository_uuid, const std::string& name,
                           const std::string& version, const std::vector<std::string>& statuses, double timeout,
                           const WaitProgress& progress = {});

// Polls the element manager until the element was seen ACTIVE `required`
// times in a row; ERROR and the time-out are CatalogErrors.
void wait_for_element_active(CollectionBaseClient& client, const std::string& name, const std::string& version,
                             double timeout, int required = 1, const WaitProgress& progress = {});

// The repository record of that name, or nothing; several is a CatalogError.
std::optional<Json> find_repository(CollectionBaseClient& client, const std::string& name);

// Points the repository of that name at `driver_spec`, creating it when
// missing; returns the stored record.
Json ensure_repository(CollectionBaseClient& client, const std::string& name, const Json& driver_spec,
                       const std::string& project_id, long long priority, const std::string& sync_mode);

struct UploadedElement {
  std::string name;
  std::string version;
};

// A manifest file read and checked for uploading: a mapping with a
// non-empty `name` and `version`; each refusal is a CatalogError.
struct UploadManifest {
  Json manifest;
  std::string name, version, description;
};
UploadManifest read_upload_manifest(const std::filesystem::path& manifest_path);

// Hands one manifest file to a realm repository (name or UUID) through its
// `upload` action and prints the success line; nothing is sent when the
// manifest is unusable.
UploadedElement do_upload(const Io& io, CollectionBaseClient& client, const std::string& repository,
                          const std::filesystem::path& manifest_path);

}  // namespace zandrel
