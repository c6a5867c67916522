/*
 * Picks catalog entries of an element by name. select_element_by_name lists the entries and checks
 * that something is left after the exclusion. It then reads the repository priorities and hands
 * both to best_candidate, which filters by version or stability and orders by SortKey, priority
 * first and version second. select_current_element_by_name instead demands exactly one entry that
 * looks installed. A listing that is not an array counts as empty.
 */
#include "catalog/element_selection.hpp"

#include <algorithm>
#include <vector>

#include "clients/collections.hpp"
#include "catalog/catalog.hpp"
#include "repo/errors.hpp"
#include "utils/errors.hpp"
#include "utils/json_fields.hpp"
#include "utils/uuid_text.hpp"

namespace zandrel {

namespace {

Json listed_by_name(CollectionBaseClient& client, const std::string& name) {
  Json listed = client.filter(REPOSITORY_ELEMENT_COLLECTION, Json{{"name", name}});
  return listed.is_array() ? listed : Json::array();
}

}  // namespace

RepoPriorities repository_priorities(CollectionBaseClient& client) {
  RepoPriorities out;
  Json repos;
  try {
    repos = client.filter(REPOSITORY_COLLECTION);
  } catch (const Abort&) {
    throw;  // the user stopped at a sign-in prompt
  } catch (const std::exception&) {
    // Repositories that cannot be listed leave every priority at 0: the
    // versions alone decide.
    return out;
  }
  if (!repos.is_array()) return out;
  for (const auto& repo : repos) {
    std::string uuid = text_field(repo, "uuid");
    // Records without a uuid cannot be matched by any entry's reference, so they are skipped.
    if (uuid.empty()) continue;
    auto it = repo.find("priority");
    // A priority that is missing, a float or text falls back to 0. For example, "10" gives 0.
    out[uuid] = it != repo.end() && it->is_number_integer() ? it->get<long long>() : 0;
  }
  return out;
}

SortKey get_sort_key(const Json& entry, const RepoPriorities& repo_priorities) {
  SortKey key;
  std::string repo_uuid = extract_repository_uuid(entry);
  // Only a reference that ends in a valid UUID is looked up; otherwise the priority stays at 0.
  if (is_valid_uuid(repo_uuid)) {
    auto it = repo_priorities.find(repo_uuid);
    if (it != repo_priorities.end()) key.priority = it->second;
  }
  std::string version = text_field(entry, "version");
  auto parsed = ReleaseVersion::parse(version);
  if (!parsed) throw ValueError("Invalid version: '" + version + "'");
  key.version = *parsed;
  return key;
}

Json best_candidate(const Json& listed, const RepoPriorities& repo_priorities, const std::string& name,
                    const std::optional<std::string>& version_filter, const std::optional<std::string>& exclude_uuid) {
  std::vector<Json> entries;
  for (const auto& entry : listed)
    if (!exclude_uuid || text_field(entry, "uuid") != *exclude_uuid) entries.push_back(entry);
  if (entries.empty()) throw CatalogError("No elements found with name '" + name + "'");

  std::vector<Json> kept;
  for (auto& entry : entries) {
    std::string version = text_field(entry, "version");
    // A filter compares the version text exactly, so "1.0" does not match "1.0.0". Without a
    // filter, only versions that pass is_stable_version stay.
    if (version_filter ? version == *version_filter : is_stable_version(version)) kept.push_back(std::move(entry));
  }
  if (kept.empty()) {
    if (!version_filter)
      throw CatalogError("No stable versions found for element '" + name + "'", CatalogError::Kind::NoStableVersion);
    throw CatalogError("No elements found with name '" + name + "' and version '" + *version_filter + "'");
  }

  std::vector<std::pair<SortKey, size_t>> keys;
  // Keys are computed only for kept entries, so a version that cannot be parsed raises ValueError
  // only when it survived the filter.
  for (size_t i = 0; i < kept.size(); ++i) keys.emplace_back(get_sort_key(kept[i], repo_priorities), i);
  // The descending stable_sort keeps listing order among equal keys. The front entry therefore has
  // the highest priority, then the highest version, with the earliest listed entry winning ties.
  // For example, priority 4096 with 1.0 beats priority 0 with 2.0.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return kept[keys.front().second];
}

Json select_element_by_name(CollectionBaseClient& client, const std::string& name,
                            const std::optional<std::string>& version_filter,
                            const std::optional<std::string>& exclude_uuid) {
  Json listed = listed_by_name(client, name);
  // The "nothing found" check comes before the repositories are read.
  bool any = false;
  // This mirrors the exclusion in best_candidate, so an empty result throws before the
  // repositories are listed.
  for (const auto& entry : listed) any = any || !exclude_uuid || text_field(entry, "uuid") != *exclude_uuid;
  if (!any) throw CatalogError("No elements found with name '" + name + "'");
  return best_candidate(listed, repository_priorities(client), name, version_filter, exclude_uuid);
}

bool is_installed_entry(const Json& entry) {
  std::string status = text_field(entry, "status");
  // installation_state is consulted only when the status is neither ACTIVE nor IN_PROGRESS.
  return status == "ACTIVE" || status == "IN_PROGRESS" || text_field(entry, "installation_state") == "INSTALLED";
}

Json installed_entry(const Json& listed, const std::string& name) {
  std::vector<const Json*> installed;
  for (const auto& entry : listed)
    if (is_installed_entry(entry)) installed.push_back(&entry);
  // Exactly one installed entry is required; none and several throw with different Kinds.
  if (installed.empty())
    throw CatalogError("No installed element found with name '" + name + "'", CatalogError::Kind::NotInstalled);
  if (installed.size() > 1)
    throw CatalogError("Multiple installed elements found with name '" + name + "'",
                       CatalogError::Kind::SeveralInstalled);
  return *installed.front();
}

Json select_current_element_by_name(CollectionBaseClient& client, const std::string& name) {
  return installed_entry(listed_by_name(client, name), name);
}

}  // namespace zandrel
