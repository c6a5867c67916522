// inventory-fetch: download one element version into an inventory cache
// (removed first with --fresh, so every run downloads), showing the
// progress display on a terminal, then print the image paths.
//
//   inventory-fetch [--fresh] CACHE_DIR URL
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "output/console.hpp"
#include "output/download_progress.hpp"
#include "repo/inventory_cache.hpp"

using namespace zandrel;

int main(int argc, char** argv) {
  bool fresh = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fresh") fresh = true;
    else args.push_back(a);
  }
  if (args.size() != 2) {
    std::cerr << "usage: inventory-fetch [--fresh] CACHE_DIR URL\n";
    return 2;
  }
  try {
    if (fresh) std::filesystem::remove_all(args[0]);
    StreamDownloadProgress progress(stdout, isatty(1), color_enabled(stdout), terminal_width(stdout));
    InventoryDownloadOptions o;
    o.cache_root = args[0];
    o.progress = &progress;
    auto inventory = get_element_inventory_from_url(args[1], o);
    for (const auto& image : inventory.images()) std::cout << image << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
