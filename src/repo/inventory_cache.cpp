/*
 * Downloads one element version from an HTTP repository into a local cache that is itself a
 * file-system repository, and returns its inventory. get_element_inventory_from_url derives the
 * cache directory from the last two segments of the URL's path and reuses that directory when its
 * inventory.json exists. Otherwise it fetches the remote inventory, validates every category and
 * file name with check_remote_inventory, and downloads the listed files through
 * download_artefacts. It then writes the version's inventory.json and, last, records the version
 * in the cache repository's own inventory. Any failure before that record is written removes the
 * version directory.
 */
#include "repo/inventory_cache.hpp"

#include <set>

#include "clients/http.hpp"
#include "repo/driver.hpp"
#include "repo/fs_driver.hpp"
#include "repo/nginx_driver.hpp"
#include "utils/digest.hpp"
#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/interrupt.hpp"
#include "utils/json_read.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace zandrel {

namespace {

namespace fs = std::filesystem;

// Files in the "images" category are kept only with this suffix; any other image is neither
// downloaded nor listed in the rewritten inventory.
constexpr const char* kImageSuffix = ".qcow2";
// Fields of an inventory object that are not file lists.
const std::set<std::string> kPlainFields = {"name", "version", "index"};
// Downloads may be large and slow; only a long silence ends one.
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 60.0;

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files in any category other than "images" are always kept; in "images", "disk.qcow2" is kept and
// "disk.raw" is dropped.
bool kept(const std::string& category, const std::string& file_name) {
  return category != "images" || ends_with(file_name, kImageSuffix);
}

// A single object becomes a one-element list, so callers always iterate a list; an empty list or a
// non-object entry is a ValueError.
Json inventory_objects(const Json& doc) {
  if (doc.is_object()) return Json::array({doc});
  if (doc.is_array() && !doc.empty()) {
    for (const auto& o : doc)
      if (!o.is_object()) throw ValueError("Invalid inventory: every entry of the list must be an object");
    return doc;
  }
  throw ValueError("Invalid inventory: an inventory object or a list of them is expected");
}

bool is_category(const std::string& key) {
  for (const auto& c : ElementInventory::categories())
    if (c == key) return true;
  return false;
}

// Everything a remote inventory names must stay inside the version's
// directory: known categories only, plain file names only.
void check_remote_inventory(const Json& objects) {
  // A null category is allowed and ignored, and an unknown key is rejected only when its value is
  // a list, since only lists would be read as files.
  for (const auto& object : objects) {
    for (const auto& [key, value] : object.items()) {
      if (kPlainFields.count(key)) continue;
      if (!is_category(key)) {
        if (value.is_array()) throw ValueError("Invalid inventory: unknown category '" + key + "'");
        continue;
      }
      if (value.is_null()) continue;
      if (!value.is_array()) throw ValueError("Invalid inventory: '" + key + "' must be a list of file names");
      for (const auto& entry : value) {
        if (!entry.is_string()) throw ValueError("Invalid inventory: '" + key + "' must be a list of file names");
        // Each name passes check_path_component before anything is downloaded, so a name cannot
        // lead out of its category directory.
        check_path_component(entry.get<std::string>(), "file name");
      }
    }
  }
}

// A missing or non-list category yields no files. Entries are assumed to be strings, which
// check_remote_inventory has already enforced for remote data.
std::vector<std::string> category_files(const Json& object, const std::string& category) {
  std::vector<std::string> files;
  auto it = object.find(category);
  if (it == object.end() || !it->is_array()) return files;
  for (const auto& entry : *it) {
    std::string name = entry.get<std::string>();
    if (kept(category, name)) files.push_back(name);
  }
  return files;
}

// "<file>" with its last suffix replaced by ".tmp", unless that is the name
// of another file of the same category.
fs::path temp_name(const fs::path& local, const std::set<std::string>& listed) {
  // For "disk.qcow2" this gives "disk.tmp". If "disk.tmp" is itself listed in the category, or the
  // file already ends in ".tmp", the result falls back to "disk.qcow2.tmp", so the temporary file
  // never overwrites a real one.
  fs::path tmp = local;
  tmp.replace_extension(".tmp");
  if (tmp == local || listed.count(tmp.filename().string())) tmp = local.string() + ".tmp";
  return tmp;
}

Json download_artefacts(HttpClient& http, const Json& objects, const std::string& base, const fs::path& cache_dir,
                        DownloadProgress& progress) {
  // Each file reaches the disk as it downloads and is synced before its
  // rename; the directories are synced after the last one, since the
  // version only counts as cached once its inventory is written after this.
  std::set<fs::path> dirs;
  for (const auto& object : objects) {
    for (const auto& category : ElementInventory::categories()) {
      auto files = category_files(object, category);
      std::set<std::string> listed(files.begin(), files.end());
      for (const auto& file : files) {
        fs::path dir = cache_dir / category;
        fs::create_directories(dir);
        fs::path local = dir / file;
        std::error_code ec;
        // symlink_status does not follow links, so any existing entry, even a dangling link,
        // counts as cached. Its directory is not added to the set of directories to sync.
        if (fs::exists(fs::symlink_status(local, ec))) {
          progress.file_cached(file);
          continue;
        }
        progress.file_started(file);
        // A failed download reports an unfinished file before rethrowing; the caller then removes
        // the whole version directory.
        try {
          http.download(base + "/" + category + "/" + percent_encode(file), local, {},
                        [&](size_t received, size_t total) { progress.file_progress(received, total); },
                        temp_name(local, listed));
        } catch (...) {
          progress.file_finished(false);
          throw;
        }
        progress.file_finished(true);
        dirs.insert(dir);
      }
    }
  }
  // Every category directory that received a file is synced, and cache_dir itself is synced too,
  // because it holds the new category directories.
  std::vector<fs::path> written(dirs.begin(), dirs.end());
  written.push_back(cache_dir);
  sync_paths(written);
  Json rewritten = Json::array();
  // Each category present in the object is replaced by cache paths of its kept files. A null
  // category becomes an empty list, and dropped images vanish from the list.
  for (auto object : objects) {
    for (const auto& category : ElementInventory::categories()) {
      if (!object.contains(category)) continue;
      Json paths = Json::array();
      for (const auto& file : category_files(object, category)) paths.push_back((cache_dir / category / file).string());
      object[category] = paths;
    }
    rewritten.push_back(object);
  }
  return rewritten;
}

// The cached inventory of one version, every path re-made inside the
// version's directory (an entry is trusted for its file name only).
ElementInventory cached_inventory(const Json& entry, const fs::path& cache_dir) {
  // Only the first object of a list inventory is used. path_file_name keeps just the last path
  // component, so stored paths are re-rooted at cache_dir wherever they pointed before.
  Json object = inventory_objects(entry).at(0);
  for (const auto& category : ElementInventory::categories()) {
    auto it = object.find(category);
    if (it == object.end() || !it->is_array()) continue;
    for (auto& path : *it) {
      if (!path.is_string()) throw ValueError("Invalid cached inventory in " + cache_dir.string());
      std::string name = path_file_name(path.get<std::string>());
      check_path_component(name, "file name");
      path = name;
    }
  }
  return ElementInventory::from_dict(object).replace_with_abspath(cache_dir);
}

}  // namespace

fs::path default_inventory_cache() { return home_dir() / ".cache" / "zandrel"; }

std::string inventory_base_url(const std::string& url) {
  std::string base = url;
  auto strip_slashes = [&] {
    while (!base.empty() && base.back() == '/') base.pop_back();
  };
  strip_slashes();
  if (ends_with(base, "/inventory.json")) base.resize(base.size() - std::string("/inventory.json").size());
  strip_slashes();
  return base;
}

InventoryCacheKey inventory_cache_key(const std::string& base_url) {
  std::string path = base_url;
  if (auto scheme = path.find("://"); scheme != std::string::npos) {
    auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string> segments;
  for (const auto& seg : split(path, '/'))
    if (!seg.empty() && seg != "." && seg != "..") segments.push_back(seg);
  if (segments.size() < 2) return {"unknown", sha256_hex(base_url).substr(0, 16)};
  return {segments[segments.size() - 2], segments.back()};
}

ElementInventory get_element_inventory_from_url(const std::string& url, const InventoryDownloadOptions& options) {
  DownloadProgress silent;
  DownloadProgress& progress = options.progress ? *options.progress : silent;
  const fs::path root = options.cache_root.empty() ? default_inventory_cache() : options.cache_root;
  const fs::path repo_inventory = root / REPO_ELEMENTS_DIR / INVENTORY_FILE;
  std::error_code ec;
  // A missing cache is first initialised as a repository with an empty elements map, so later
  // reads of repo_inventory always find a document.
  if (!fs::exists(repo_inventory, ec)) {
    FSRepoDriver(root, "inventory_cache").init_repo();
    write_json_file(repo_inventory, Json{{"elements", Json::object()}}, true);
  }

  const std::string base = inventory_base_url(url);
  const InventoryCacheKey key = inventory_cache_key(base);
  // Both key parts are checked before they are joined into a path, because they come from the URL.
  check_path_component(key.name, "element name");
  check_path_component(key.version, "element version");
  const fs::path cache_dir = root / REPO_ELEMENTS_DIR / key.name / key.version;
  const fs::path cached_file = cache_dir / INVENTORY_FILE;

  if (fs::exists(cached_file, ec)) {
    progress.note("Using cached inventory from " + cache_dir.string());
    Json elements = repo_inventory_elements(read_json_file(repo_inventory));
    // The entry recorded in the repository inventory is preferred when one exists.
    if (elements.contains(key.name) && elements[key.name].is_object() && elements[key.name].contains(key.version))
      return cached_inventory(elements[key.name][key.version], cache_dir);
    // Written before the repository inventory: the version's own file is complete.
    return cached_inventory(read_json_file(cached_file), cache_dir);
  }

  fs::create_directories(cache_dir);
  // The directory is created before it is registered, so an interrupt during the download removes
  // the partial version; the slot is forgotten on both the success and the failure path.
  int slot = remove_on_interrupt(fs::absolute(cache_dir).string());
  Json cached;
  try {
    HttpClient own(kConnectTimeout, kReadTimeout);
    HttpClient& http = options.http ? *options.http : own;
    progress.begin_status("Downloading inventory.json from " + base);
    HttpResponse resp;
    // end_status runs on both paths, so the status line is closed before any error propagates.
    try {
      resp = http.get(base + "/" + INVENTORY_FILE);
    } catch (...) {
      progress.end_status();
      throw;
    }
    progress.end_status();
    if (resp.status < 200 || resp.status >= 300)
      throw_http_status_error(resp.status, resp.body, base + "/" + INVENTORY_FILE);
    const Json remote = parse_json(resp.body, "The downloaded inventory");
    Json objects = inventory_objects(remote);
    check_remote_inventory(objects);
    Json rewritten = download_artefacts(http, objects, base, cache_dir, progress);
    // The stored document keeps the remote shape: a single object stays an object, and a list
    // stays a list.
    Json doc = remote.is_object() ? rewritten.at(0) : rewritten;
    write_json_file(cached_file, doc, false);
    cached = doc;
  } catch (...) {
    forget_on_interrupt(slot);
    fs::remove_all(cache_dir, ec);
    throw;
  }
  forget_on_interrupt(slot);

  // The repository inventory is re-read only now and rewritten with this version added, which
  // keeps the other elements already recorded.
  Json document = read_json_file(repo_inventory);
  Json elements = repo_inventory_elements(document);
  elements[key.name][key.version] = cached;
  write_json_file(repo_inventory, Json{{"elements", elements}}, true);
  return cached_inventory(cached, cache_dir);
}

}  // namespace zandrel
