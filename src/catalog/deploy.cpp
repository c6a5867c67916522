/*
 * Runs one element deployment against a repository record as a fixed sequence of steps. With
 * force, it first removes earlier catalog copies of the version. It then refreshes the repository
 * and waits for the version to sync to AVAILABLE. Next it installs the version, or upgrades the
 * element already installed under that name. Finally it waits until ACTIVE has held for
 * STABLE_CHECKS reads. Each wait runs inside status_progress, which supplies the report callback,
 * and each gets the full time-out on its own, so a whole deployment can take several time-outs.
 */
#include "catalog/deploy.hpp"

#include "repo/errors.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "output/status.hpp"
#include "catalog/catalog.hpp"

namespace zandrel {

namespace {

// A missing or non-string value gives an empty string, which then flows unchanged into filters and
// actions.
std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void deploy_element(const Io& io, CollectionBaseClient& client, const Json& repository, const std::string& name,
                    const std::string& version, double timeout, bool force) {
  const std::string repo_uuid = text_of(repository, "uuid");
  Json earlier =
      client.filter(REPOSITORY_ELEMENT_COLLECTION, Json{{"name", name}, {"version", version}, {"repository", repo_uuid}});
  // An answer that is not an array is treated as having no earlier copies.
  if (earlier.is_array() && !earlier.empty()) {
    if (!force)
      throw CatalogError("Element '" + name + "' (" + version + ") already exists in repository",
                         CatalogError::Kind::AlreadyInRepository);
    for (const auto& element : earlier) {
      std::string uuid = text_of(element, "uuid");
      // A copy that is not AVAILABLE is uninstalled and waited on until it is AVAILABLE again
      // before it is removed. An AVAILABLE copy is removed directly.
      if (text_of(element, "status") != "AVAILABLE") {
        action_entity(client, REPOSITORY_ELEMENT_COLLECTION, "uninstall", uuid);
        status_progress(io, "Cleaning up " + name + " (" + version + "), waiting to become AVAILABLE...",
                        [&](const WaitProgress& report) {
                          wait_for_repo_element(client, repo_uuid, name, version, {"AVAILABLE"}, timeout, report);
                        });
      }
      client.remove(REPOSITORY_ELEMENT_COLLECTION, uuid);
    }
  }

  // This point is reached only when no earlier copy is left, because without force an existing
  // copy has thrown. The AVAILABLE entry awaited next is therefore the freshly synced one.
  action_entity(client, REPOSITORY_COLLECTION, "refresh", repo_uuid);
  Json synced;
  status_progress(io, "Waiting for " + name + " (" + version + ") to sync...",
                  [&](const WaitProgress& report) {
                    synced = wait_for_repo_element(client, repo_uuid, name, version, {"AVAILABLE"}, timeout, report);
                  });

  // The filter is by name only, so any installed version of the element leads to an upgrade, not
  // just this version.
  Json installed = client.filter(ELEMENT_COLLECTION, Json{{"name", name}});
  if (installed.is_array() && !installed.empty()) {
    std::string manifest = text_of(installed[0], "manifest");
    if (manifest.empty()) throw CatalogError("Element " + text_of(installed[0], "name") + " has no manifest reference");
    // The upgrade action goes to the catalog entry named by the installed element's manifest
    // reference, with the synced entry's uuid as its target.
    action_entity(client, REPOSITORY_ELEMENT_COLLECTION, "upgrade", uuid_from_ref(manifest), true,
                  Json{{"target", text_of(synced, "uuid")}});
  } else {
    action_entity(client, REPOSITORY_ELEMENT_COLLECTION, "install", text_of(synced, "uuid"));
  }

  status_progress(io, "Waiting for " + name + " to become ACTIVE...", [&](const WaitProgress& report) {
    // Unlike the sync waits, this wait needs STABLE_CHECKS consecutive ACTIVE reads.
    wait_for_element_active(client, name, version, timeout, STABLE_CHECKS, report);
  });
}

}  // namespace zandrel
