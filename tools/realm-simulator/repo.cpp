// Repositories and the element catalog: repository records whose `refresh`
// really reads the repository they point at over HTTP (the repository
// inventory, each version's inventory, and in `copy` mode every file), the
// catalog of element versions with `install`, `upgrade` and `uninstall`, and
// the element manager's installed elements those actions keep.
#include "sim.hpp"

#include <httplib.h>

namespace realm_sim {

namespace {

const std::string kRepositories = "/v1/repo/repositories/";
const std::string kCatalog = "/v1/repo/elements/";
const std::string kInstalled = "/v1/em/elements/";

// An empty string when the key is missing or not text.
std::string text(const json& rec, const std::string& key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A GET over plain HTTP; the body, or an error text.
struct Fetch {
  bool ok = false;
  std::string body;
  std::string error;
};

Fetch fetch(const std::string& url, bool keep_body = true) {
  Fetch out;
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) {
    out.error = "only http:// repositories can be read: " + url;
    return out;
  }
  auto slash = url.find('/', scheme.size());
  std::string host = url.substr(0, slash == std::string::npos ? url.size() : slash);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client client(host);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  size_t received = 0;
  auto res = client.Get(path.c_str(), [&](const char* data, size_t len) {
    received += len;
    if (keep_body) out.body.append(data, len);
    return true;
  });
  if (!res) {
    out.error = "GET " + url + ": " + httplib::to_string(res.error());
  } else if (res->status != 200) {
    out.error = "GET " + url + ": status " + std::to_string(res->status);
  } else {
    out.ok = true;
  }
  return out;
}

// Ensures a trailing slash; an empty URL becomes "/", which fetch then refuses for lacking a
// scheme.
std::string dir_url(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// Reads the repository and returns its element versions as catalog fields;
// an error text when anything listed can't be read.
std::optional<std::string> read_repository(const json& repo, std::vector<json>& versions) {
  // Reads base/inventory.json, whose elements map each name to its versions, and then
  // base/name/version/inventory.json for each version. Manifest files are always fetched and the
  // other categories only in copy mode. The first failure stops the read and is returned. Entries
  // hold only the name and version, not the file contents.
  json spec = repo.value("driver_spec", json::object());
  std::string base = dir_url(text(spec, "url"));
  bool copy = text(repo, "sync_mode") == "copy";
  Fetch top = fetch(base + "inventory.json");
  if (!top.ok) return top.error;
  json doc = json::parse(top.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("elements") || !doc["elements"].is_object())
    return "the repository inventory at " + base + "inventory.json has no elements mapping";
  for (auto& [name, by_version] : doc["elements"].items()) {
    // A name whose versions are not an object is skipped without an error.
    if (!by_version.is_object()) continue;
    for (auto& [version, listed] : by_version.items()) {
      std::string vdir = base + name + "/" + version + "/";
      Fetch inv = fetch(vdir + "inventory.json");
      if (!inv.ok) return inv.error;
      json inventory = json::parse(inv.body, nullptr, false);
      if (!inventory.is_object()) return "the inventory at " + vdir + "inventory.json is not a JSON object";
      json entry{{"name", name}, {"version", version}};
      for (const char* category : {"images", "manifests", "configs", "templates", "artifacts"}) {
        if (!inventory.contains(category) || !inventory[category].is_array()) continue;
        // Lazy repositories are read on install; copies are taken now.
        bool needed = copy || std::string(category) == "manifests";
        for (const auto& file : inventory[category]) {
          if (!file.is_string() || !needed) continue;
          Fetch f = fetch(vdir + category + "/" + file.get<std::string>(), false);
          if (!f.ok) return f.error;
        }
      }
      versions.push_back(std::move(entry));
    }
  }
  return std::nullopt;
}

// Reuses an entry with the same name, version and repository uuid, so a second refresh adds
// nothing twice. A new entry starts AVAILABLE. The returned reference points into the store.
json& add_catalog_entry(Sim& sim, const json& repo, const std::string& name, const std::string& version) {
  std::string ref = kRepositories + text(repo, "uuid");
  for (json* e : sim.filter(kCatalog, "name", name))
    if (text(*e, "version") == version && last_segment(text(*e, "repository")) == text(repo, "uuid")) return *e;
  return sim.insert_raw(kCatalog, json{{"project_id", repo.value("project_id", json(nullptr))},
                                       {"name", name},
                                       {"version", version},
                                       {"repository", ref},
                                       {"status", "AVAILABLE"}});
}

// On failure the repository is marked ERROR with the reason and the catalog is left alone. Catalog
// entries from earlier refreshes that are no longer listed are kept.
Reply refresh(Sim& sim, Call& call, json* repo) {
  std::vector<json> versions;
  auto failure = read_repository(*repo, versions);
  if (failure) {
    (*repo)["status"] = "ERROR";
    (*repo)["status_reason"] = *failure;
    return Reply{200, *repo, {}};
  }
  // The store may move while entries are added; find the record again.
  std::string uuid = text(*repo, "uuid");
  // add_catalog_entry gets a copy, because an insert can move the record `repo` points at.
  json copy = *repo;
  for (const auto& v : versions) add_catalog_entry(sim, copy, v["name"], v["version"]);
  json* rec = sim.find(kRepositories, uuid);
  (*rec)["status"] = "ACTIVE";
  rec->erase("status_reason");
  return Reply{200, *rec, {}};
}

// Requires element_name, element_version and an object manifest. The entry is found or created,
// its description is overwritten (empty when none is given) and so is its manifest; the entry is
// returned, not the repository.
Reply upload(Sim& sim, Call& call, json* repo) {
  for (const char* key : {"element_name", "element_version"})
    if (text(call.args, key).empty()) return error_reply(400, "bad_request", std::string("Field '") + key + "' is required");
  if (!call.args.contains("manifest") || !call.args["manifest"].is_object())
    return error_reply(400, "bad_request", "Field 'manifest' must be an object");
  json copy = *repo;
  json& e = add_catalog_entry(sim, copy, text(call.args, "element_name"), text(call.args, "element_version"));
  e["description"] = text(call.args, "description");
  e["manifest"] = call.args["manifest"];
  return Reply{200, e, {}};
}

// An installed entry is ACTIVE with the installation state INSTALLED; an
// uninstalled one is AVAILABLE again.
void mark_installed(json& entry, bool installed) {
  entry["status"] = installed ? "ACTIVE" : "AVAILABLE";
  entry["installation_state"] = installed ? "INSTALLED" : "NOT_INSTALLED";
}

// Installed elements point at their catalog entry through the last segment of their manifest path.
json* installed_from(Sim& sim, const std::string& entry_uuid) {
  for (auto& rec : sim.records(kInstalled))
    if (last_segment(text(rec, "manifest")) == entry_uuid) return &rec;
  return nullptr;
}

// Only one installed element per name: any installed element with this name, whatever its version,
// gives 409. The entry is copied before the insert because the insert can move it.
Reply install(Sim& sim, Call& call, json* entry) {
  std::string name = text(*entry, "name");
  if (!sim.filter(kInstalled, "name", name).empty())
    return error_reply(409, "conflict", "Element " + name + " is already installed; upgrade it instead");
  mark_installed(*entry, true);
  json copy = *entry;
  sim.insert_raw(kInstalled, json{{"project_id", copy.value("project_id", json(nullptr))},
                                  {"name", name},
                                  {"version", text(copy, "version")},
                                  {"status", "ACTIVE"},
                                  {"manifest", kCatalog + text(copy, "uuid")}});
  return Reply{200, copy, {}};
}

// args.target names the catalog entry to move to; it must be the same element, and this entry must
// be the installed one. The installed record is pointed at the target, and the two marks are
// swapped; if target is this entry, it ends up installed again.
Reply upgrade(Sim& sim, Call& call, json* entry) {
  std::string target_uuid = text(call.args, "target");
  json* target = sim.find(kCatalog, target_uuid);
  if (!target) return error_reply(400, "bad_request", "Field 'target' must name a catalog entry");
  if (text(*target, "name") != text(*entry, "name"))
    return error_reply(400, "bad_request", "The target is a version of another element");
  json* element = installed_from(sim, text(*entry, "uuid"));
  if (!element) return error_reply(400, "bad_request", "This version is not installed");
  (*element)["version"] = text(*target, "version");
  (*element)["manifest"] = kCatalog + target_uuid;
  (*element)["status"] = "ACTIVE";
  mark_installed(*entry, false);
  mark_installed(*target, true);
  return Reply{200, *target, {}};
}

Reply uninstall(Sim& sim, Call& call, json* entry) {
  // A seeded entry may refuse, as one that others still depend on.
  if (entry->value("sim_stuck", false)) return error_reply(409, "conflict", "Element is still required");
  std::string uuid = text(*entry, "uuid");
  // Removes at most the first installed record that points at this entry; the call still succeeds
  // when none does, and the entry becomes AVAILABLE.
  auto& installed = sim.records(kInstalled);
  for (auto it = installed.begin(); it != installed.end(); ++it)
    if (last_segment(text(*it, "manifest")) == uuid) {
      installed.erase(it);
      break;
    }
  json* rec = sim.find(kCatalog, uuid);
  mark_installed(*rec, false);
  return Reply{200, *rec, {}};
}

// The manifest of an entry replaced by an edited one of the same element.
Reply edit(Sim& sim, Call& call, json* entry) {
  // The manifest must be an object; a name in it must match the entry's, and resources must be an
  // object or null. The whole manifest is then replaced.
  if (!call.args.contains("manifest") || !call.args["manifest"].is_object())
    return error_reply(400, "bad_request", "Field 'manifest' must be an object");
  const json& manifest = call.args["manifest"];
  if (manifest.contains("name") && text(manifest, "name") != text(*entry, "name"))
    return error_reply(400, "bad_request", "The manifest names another element");
  if (manifest.contains("resources") && !manifest["resources"].is_object() && !manifest["resources"].is_null())
    return error_reply(400, "bad_request", "Field 'resources' must be an object");
  (*entry)["manifest"] = manifest;
  return Reply{200, *entry, {}};
}

}  // namespace

// Repositories start NEW until refresh marks them ACTIVE or ERROR.
void register_repo(Sim& sim) {
  CollectionSpec repos;
  repos.path = kRepositories;
  repos.defaults = json{{"status", "NEW"}};
  repos.actions["refresh"] = ActionSpec{refresh};
  repos.actions["upload"] = ActionSpec{upload};
  sim.add_collection(repos);

  CollectionSpec catalog;
  catalog.path = kCatalog;
  // One entry per version of an element.
  catalog.unique_name = false;
  // sim_stuck, the seed flag uninstall reads, is listed as hidden.
  catalog.hidden = {"sim_stuck"};
  catalog.defaults = json{{"status", "NEW"}};
  catalog.actions["install"] = ActionSpec{install};
  catalog.actions["upgrade"] = ActionSpec{upgrade};
  catalog.actions["uninstall"] = ActionSpec{uninstall};
  catalog.actions["edit"] = ActionSpec{edit};
  sim.add_collection(catalog);

  CollectionSpec installed;
  installed.path = kInstalled;
  // Matches install's rule of one installed element per name.
  installed.unique_name = true;
  sim.add_collection(installed);
}

}  // namespace realm_sim
