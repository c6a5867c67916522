// Choosing a catalog entry of an element: the best candidate among the
// versions several repositories offer (repository priority first, then the
// version), and the one entry of a name that is installed.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "clients/collection_client.hpp"
#include "repo/errors.hpp"
#include "utils/json.hpp"
#include "utils/version_rules.hpp"

namespace zandrel {

// Repository UUID -> priority (a missing or non-integer priority is 0).
using RepoPriorities = std::map<std::string, long long>;

// The priorities of every repository of the realm; empty when they cannot
// be listed, so that every entry then competes with priority 0.
RepoPriorities repository_priorities(CollectionBaseClient& client);

struct SortKey {
  long long priority = 0;
  ReleaseVersion version;
  auto operator<=>(const SortKey&) const = default;
};

// (priority of the entry's repository, parsed version). The priority is 0
// when the reference is missing, does not end in a UUID or names an unknown
// repository. A version that cannot be read is a ValueError naming it.
SortKey get_sort_key(const Json& entry, const RepoPriorities& repo_priorities);

// The best of the listed entries of `name`: without a filter only stable
// versions compete; with one, only entries whose version text equals it.
// Ties keep the listing's order. Failures are CatalogErrors.
Json best_candidate(const Json& listed, const RepoPriorities& repo_priorities, const std::string& name,
                    const std::optional<std::string>& version_filter,
                    const std::optional<std::string>& exclude_uuid = std::nullopt);

// best_candidate over the catalog's entries of `name`.
Json select_element_by_name(CollectionBaseClient& client, const std::string& name,
                            const std::optional<std::string>& version_filter,
                            const std::optional<std::string>& exclude_uuid = std::nullopt);

// An entry counts as installed when its status is ACTIVE or IN_PROGRESS or
// its installation state is INSTALLED.
bool is_installed_entry(const Json& entry);

// The one installed entry of the listed entries of `name`; none or several
// are CatalogErrors.
Json installed_entry(const Json& listed, const std::string& name);

// installed_entry over the catalog's entries of `name`.
Json select_current_element_by_name(CollectionBaseClient& client, const std::string& name);

}  // namespace zandrel
