/*
 * Implements the realm-side repository and catalog operations: building a driver spec, reading a
 * repository UUID out of a catalog entry, two polling loops that wait for a catalog entry or an
 * installed element to reach a status, looking up or upserting a repository by name, and checking
 * and then uploading a manifest. Both wait loops work the same way. They fix the deadline once,
 * filter the collection, report progress, test the deadline only after a read, and then pause for
 * POLL_INTERVAL. As a result, at least one read and one report happen even with a zero time-out.
 * Every failure is a CatalogError, and a sync time-out also carries the repository UUID.
 */
#include "catalog/catalog.hpp"
#include "utils/safe_text.hpp"

#include <chrono>

#include "repo/errors.hpp"
#include "clients/collections.hpp"
#include "clients/entities.hpp"
#include "output/console.hpp"
#include "utils/fs.hpp"
#include "utils/json_fields.hpp"
#include "utils/pause.hpp"
#include "utils/yaml.hpp"

namespace zandrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The time-out in seconds is passed through scaled and then converted from a double duration to
// the steady clock's tick type. Because the clock is steady, the deadline does not move when the
// wall clock is changed.
SteadyClock::time_point deadline_after(double timeout) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(scaled(timeout)));
}

// {'A', 'B'}
std::string statuses_text(const std::vector<std::string>& statuses) {
  std::string out = "{";
  // The first item gets a bare opening quote and each later one a ", '" separator. So {"A", "B"}
  // yields {'A', 'B'}, and an empty list yields {}.
  for (size_t i = 0; i < statuses.size(); ++i) out += (i ? ", '" : "'") + statuses[i] + "'";
  return out + "}";
}

// Any answer that is not an array becomes an empty array. Callers can then loop over it and test
// it for emptiness without checking its type.
Json as_list(Json answer) { return answer.is_array() ? answer : Json::array(); }

}  // namespace

Json nginx_driver_spec(const std::string& url, const std::optional<std::string>& username,
                       const std::optional<std::string>& password) {
  // Credentials are stored only when given, but a present empty string is still written into the
  // spec.
  Json spec{{"kind", "nginx"}, {"url", url}};
  if (username) spec["username"] = *username;
  if (password) spec["password"] = *password;
  return spec;
}

std::string extract_repository_uuid(const Json& repo_element) {
  if (!repo_element.is_object()) return {};
  auto it = repo_element.find("repository");
  if (it == repo_element.end() || !it->is_string()) return {};
  // Trailing slashes are stripped before the last segment is taken, so "repos/abc/" gives "abc". A
  // reference with no slash at all is returned whole.
  std::string ref = it->get<std::string>();
  while (!ref.empty() && ref.back() == '/') ref.pop_back();
  auto slash = ref.rfind('/');
  return slash == std::string::npos ? ref : ref.substr(slash + 1);
}

namespace {

// ", 12 s" since `start`.
std::string elapsed_since(SteadyClock::time_point start) {
  // The seconds are truncated, so 12.9 s prints as ", 12 s".
  auto s = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
  return ", " + std::to_string(s) + " s";
}

}  // namespace

Json wait_for_repo_element(CollectionBaseClient& client, const std::string& repository_uuid, const std::string& name,
                           const std::string& version, const std::vector<std::string>& statuses, double timeout,
                           const WaitProgress& progress) {
  const auto start = SteadyClock::now();
  auto deadline = deadline_after(timeout);
  for (;;) {
    // The filter selects by name and version only. Entries from other repositories are skipped
    // below by comparing the UUID parsed from each entry's reference.
    Json listed = as_list(client.filter(REPOSITORY_ELEMENT_COLLECTION, Json{{"name", name}, {"version", version}}));
    // This text stays as it is when no listed entry belongs to the repository. Otherwise it ends
    // up describing the last matching entry whose status was not wanted.
    std::string seen = "not in the catalog yet";
    for (const auto& element : listed) {
      if (extract_repository_uuid(element) != repository_uuid) continue;
      std::string status = text_field(element, "status");
      // The first entry of this repository that has any wanted status is returned at once, even if
      // another entry of the same repository comes later in the listing.
      for (const auto& wanted : statuses)
        if (status == wanted) return element;
      seen = "status " + (status.empty() ? std::string("unknown") : status);
    }
    if (progress) progress(seen + elapsed_since(start));
    // The deadline is tested after the read and the report, so a time-out of 0 still polls once
    // and reports once before throwing.
    if (SteadyClock::now() >= deadline)
      throw CatalogError("Timed out waiting for element '" + name + "' (" + version + ") to become " +
                             statuses_text(statuses) + " in the repository catalog.",
                         CatalogError::Kind::SyncTimeout, repository_uuid);
    pause_for(POLL_INTERVAL);
  }
}

void wait_for_element_active(CollectionBaseClient& client, const std::string& name, const std::string& version,
                             double timeout, int required, const WaitProgress& progress) {
  const auto start = SteadyClock::now();
  auto deadline = deadline_after(timeout);
  // The streak counts consecutive ACTIVE reads. Only a non-ACTIVE status resets it; an empty
  // listing leaves it unchanged.
  int streak = 0;
  for (;;) {
    Json listed = as_list(client.filter(ELEMENT_COLLECTION, Json{{"name", name}, {"version", version}}));
    std::string seen = "not installed yet";
    if (!listed.empty()) {
      // Only the first listed element is examined; any other element with the same name and
      // version is ignored.
      std::string status = text_field(listed[0], "status");
      if (status == "ACTIVE") {
        // With required 10, success needs at least nine pauses after the first ACTIVE read. A
        // required value of 0 or 1 returns on the first ACTIVE read.
        if (++streak >= required) return;
        seen = "ACTIVE " + std::to_string(streak) + " of " + std::to_string(required) + " checks";
      } else {
        streak = 0;
        // ERROR ends the wait at once instead of letting it run to the time-out.
        if (status == "ERROR") throw CatalogError("Element '" + name + "' failed to install (status ERROR)");
        seen = "status " + (status.empty() ? std::string("unknown") : status);
      }
    }
    if (progress) progress(seen + elapsed_since(start));
    if (SteadyClock::now() >= deadline)
      throw CatalogError("Timed out waiting for element '" + name + "' to become ACTIVE");
    pause_for(POLL_INTERVAL);
  }
}

std::optional<Json> find_repository(CollectionBaseClient& client, const std::string& name) {
  Json found = as_list(client.filter(REPOSITORY_COLLECTION, Json{{"name", name}}));
  // An empty listing, or one that is not an array, means no repository.
  if (found.empty()) return std::nullopt;
  // Names must be unique: two records with the same name throw instead of one being picked.
  if (found.size() > 1)
    throw CatalogError("Multiple repositories found with name '" + name + "'", CatalogError::Kind::SeveralRepositories);
  return found[0];
}

Json ensure_repository(CollectionBaseClient& client, const std::string& name, const Json& driver_spec,
                       const std::string& project_id, long long priority, const std::string& sync_mode) {
  // An existing record keeps its uuid, name, description and project. Only the driver spec,
  // priority, sync mode and refresh rate are overwritten, so project_id is ignored on this path.
  if (auto existing = find_repository(client, name)) {
    Json fields{{"driver_spec", driver_spec},
                {"priority", priority},
                {"sync_mode", sync_mode},
                {"refresh_rate", MANAGED_REFRESH_RATE}};
    return update_entity(client, REPOSITORY_COLLECTION, text_field(*existing, "uuid"), fields);
  }
  // A new record gets a fresh random UUID generated here, before it is sent.
  Json record{{"uuid", random_uuid4()},
              {"project_id", project_id},
              {"name", name},
              {"description", "Managed by `zandrel deploy`"},
              {"priority", priority},
              {"refresh_rate", MANAGED_REFRESH_RATE},
              {"sync_mode", sync_mode},
              {"driver_spec", driver_spec}};
  return add_entity(client, REPOSITORY_COLLECTION, record);
}

UploadManifest read_upload_manifest(const std::filesystem::path& manifest_path) {
  UploadManifest out;
  out.manifest = yaml_load(read_text_file(manifest_path));
  const Json& manifest = out.manifest;
  // YAML that parses to a scalar or a list is refused before any field is looked at.
  if (!manifest.is_object()) throw CatalogError("Manifest file must be a valid YAML dictionary");
  // A key counts as present unless it is missing, null or an empty string, so 0 or false count as
  // present.
  auto non_empty = [&](const char* key) {
    auto it = manifest.find(key);
    return it != manifest.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
  };
  if (!non_empty("name")) throw CatalogError("Manifest must contain 'name' field");
  if (!non_empty("version")) throw CatalogError("Manifest must contain 'version' field");
  // A value that is not a string is kept as its dumped JSON text, so a numeric version becomes
  // text instead of failing.
  auto text = [&](const char* key) {
    const Json& v = manifest[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  out.name = text("name");
  out.version = text("version");
  // The description is optional and becomes empty when it is missing, null or an empty string.
  out.description = non_empty("description") ? text("description") : std::string();
  return out;
}

UploadedElement do_upload(const Io& io, CollectionBaseClient& client, const std::string& repository,
                          const std::filesystem::path& manifest_path) {
  std::error_code ec;
  // exists with an error_code returns false on error, so a path that cannot be checked is reported
  // as missing.
  if (!std::filesystem::exists(manifest_path, ec))
    throw CatalogError("Manifest file " + manifest_path.string() + " does not exist");
  // The repository is resolved before the manifest is read, so an unknown repository is reported
  // first. Both steps finish before anything is sent.
  std::string repo_uuid = resolve_entity_uuid(client, REPOSITORY_COLLECTION, repository);
  UploadManifest read = read_upload_manifest(manifest_path);
  // The whole parsed manifest is sent along with the name, version and description taken from it.
  action_entity(client, REPOSITORY_COLLECTION, "upload", repo_uuid, true,
                Json{{"element_name", read.name},
                     {"element_version", read.version},
                     {"manifest", read.manifest},
                     {"description", read.description}});
  // The name, version and repository texts go through printable before being styled green for the
  // success line.
  echo_rendered(io, "Element " + styled(printable(read.name + ":" + read.version), Color::Green, false, io.out_color) +
                        " was uploaded successfully to repository " +
                        styled(printable(repository), Color::Green, false, io.out_color));
  return UploadedElement{read.name, read.version};
}

}  // namespace zandrel
