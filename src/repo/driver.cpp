/*
 * Holds the repository meta record's conversion to and from JSON, and a process-wide registry of
 * driver factories keyed by group and kind in which the nginx and fs kinds are always present.
 * make_repo_driver looks up a factory in that registry and turns the failures it raises into
 * UnableLoadDriverError. Two checks run ahead of a push: one on an inventory's names and one on
 * whether a version may carry the latest flag.
 */
#include "repo/driver.hpp"

#include <set>

#include "repo/fs_driver.hpp"
#include "repo/nginx_driver.hpp"
#include "utils/version_rules.hpp"

namespace zandrel {

Json RepoMetaV1::to_dict() const { return Json{{"schema_version", schema_version}, {"name", name}}; }

// Missing keys keep the defaults (for example {} gives schema 1 and the default name), keys of the
// wrong type throw ValueError, and unknown keys are ignored.
RepoMetaV1 RepoMetaV1::from_dict(const Json& data) {
  RepoMetaV1 meta;
  if (!data.is_object()) throw ValueError("Repository meta must be a JSON object");
  if (data.contains("schema_version")) {
    // is_number_integer rejects a float such as 1.0.
    if (!data["schema_version"].is_number_integer()) throw ValueError("Repository meta 'schema_version' must be an integer");
    meta.schema_version = data["schema_version"].get<int>();
  }
  if (data.contains("name")) {
    if (!data["name"].is_string()) throw ValueError("Repository meta 'name' must be a text");
    meta.name = data["name"].get<std::string>();
  }
  return meta;
}

namespace {

using Registry = std::map<std::string, std::map<std::string, RepoDriverFactory>>;

// Built on the first call from any of the functions below, so registrations never depend on the
// order in which other statics start.
Registry& registry() {
  // The built-in kinds are entered explicitly: a static initialiser in a
  // static library would be dropped by the linker.
  static Registry r = [] {
    Registry init;
    init[REPO_DRIVERS_GROUP]["nginx"] = [](const Json& p) { return NginxRepoDriver::from_params(p); };
    init[REPO_DRIVERS_GROUP]["fs"] = [](const Json& p) { return FSRepoDriver::from_params(p); };
    return init;
  }();
  return r;
}

}  // namespace

void register_driver(const std::string& group, const std::string& kind, RepoDriverFactory factory) {
  // Replaces any factory already under that kind, the built-in ones included.
  registry()[group][kind] = std::move(factory);
}

RepoDriverFactory lookup_driver(const std::string& group, const std::string& kind) {
  auto& r = registry();
  auto g = r.find(group);
  if (g != r.end()) {
    auto k = g->second.find(kind);
    if (k != g->second.end()) return k->second;
  }
  // A missing group and a missing kind both end here with the same error.
  throw UnableLoadDriverError("Driver '" + kind + "' not found in group '" + group + "'");
}

std::vector<std::string> registered_drivers(const std::string& group) {
  std::vector<std::string> out;
  auto& r = registry();
  if (auto g = r.find(group); g != r.end())
    for (const auto& [k, f] : g->second) out.push_back(k);
  return out;
}

std::unique_ptr<AbstractRepoDriver> make_repo_driver(const std::string& kind, const Json& params) {
  auto factory = lookup_driver(REPO_DRIVERS_GROUP, kind);
  try {
    // Errors that are already UnableLoadDriverError pass through unchanged, other std::exception
    // types are wrapped with their message, and exceptions of any other type propagate as they
    // are.
    return factory(params);
  } catch (const UnableLoadDriverError&) {
    throw;
  } catch (const std::exception& e) {
    throw UnableLoadDriverError("Unable to load driver '" + kind + "': " + e.what());
  }
}

void check_pushable(const ElementInventory& inventory) {
  check_path_component(inventory.name(), "element name");
  check_path_component(inventory.version(), "element version");
  for (const auto& category : ElementInventory::categories()) {
    std::set<std::string> seen;
    // Names are compared after path_file_name, so "a/x.txt" and "b/x.txt" clash within one
    // category, while the same name in two different categories is allowed.
    for (const auto& file : inventory.paths(category)) {
      std::string name = path_file_name(file);
      check_path_component(name, "file name in inventory '" + category + "'");
      if (!seen.insert(name).second)
        throw ValueError("Duplicate file name in inventory '" + category + "': " + name);
    }
  }
}

bool is_latest_candidate(const std::string& version) {
  auto v = ReleaseVersion::parse(version);
  // An unreadable version throws instead of counting as not final.
  if (!v) throw ValueError("Invalid version: '" + version + "'");
  return v->is_final();
}

}  // namespace zandrel
