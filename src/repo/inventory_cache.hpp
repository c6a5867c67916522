// Element versions downloaded from an HTTP element repository into a local
// cache that is itself a file-system repository (~/.cache/zandrel). A
// version in the cache is complete once its inventory.json exists, and is
// never downloaded again.
#pragma once
#include <filesystem>
#include <string>

#include "model/inventory.hpp"
#include "output/download_progress.hpp"

namespace zandrel {

class HttpClient;

// ~/.cache/zandrel of the current user.
std::filesystem::path default_inventory_cache();

// The URL without trailing slashes and without a trailing "/inventory.json".
std::string inventory_base_url(const std::string& url);

struct InventoryCacheKey {
  std::string name, version;
};
// The last two non-empty segments of the base address's path ("." and ".."
// ignored); with fewer, "unknown" and the first 16 hex digits of the
// address's SHA-256.
InventoryCacheKey inventory_cache_key(const std::string& base_url);

struct InventoryDownloadOptions {
  std::filesystem::path cache_root;  // empty: default_inventory_cache()
  HttpClient* http = nullptr;        // null: a client of the download's own
  DownloadProgress* progress = nullptr;
};

// Downloads the element version at `url` (its directory or its
// inventory.json) with its files into the cache, unless it is cached
// already, and returns its inventory with absolute local paths. Only images
// ending in ".qcow2" are fetched. Remote file names and categories are
// checked before anything is written; any failure removes the version's
// cache directory.
ElementInventory get_element_inventory_from_url(const std::string& url, const InventoryDownloadOptions& options = {});

}  // namespace zandrel
