// repo-push: push one element version directory (inventory.json beside its
// category directories) into a repository, then print the time taken and
// the peak memory of the process.
//
//   repo-push [--init] [--latest] [--auth USER:PASSWORD] DRIVER REPO VERSION_DIR
//
// DRIVER is a registered kind ("nginx" takes a URL, "fs" a path).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model/inventory.hpp"
#include "repo/driver.hpp"

using namespace zandrel;

int main(int argc, char** argv) {
  bool init = false, latest = false;
  std::string auth;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--init") init = true;
    else if (a == "--latest") latest = true;
    else if (a == "--auth" && i + 1 < argc) auth = argv[++i];
    else args.push_back(a);
  }
  if (args.size() != 3) {
    std::cerr << "usage: repo-push [--init] [--latest] [--auth USER:PASSWORD] DRIVER REPO VERSION_DIR\n";
    return 2;
  }
  try {
    Json params = Json::object();
    params[args[0] == "fs" ? "path" : "url"] = args[1];
    params["name"] = "bench";
    if (!auth.empty()) {
      auto colon = auth.find(':');
      params["auth"] = Json::array({auth.substr(0, colon), colon == std::string::npos ? "" : auth.substr(colon + 1)});
    }
    auto driver = make_repo_driver(args[0], params);
    if (init) driver->init_repo();
    auto inventory = ElementInventory::load(args[2]).replace_with_abspath(args[2]);
    auto start = std::chrono::steady_clock::now();
    driver->push(inventory, latest);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("pushed %s %s in %.3f s, peak memory %.1f MiB\n", inventory.name().c_str(),
                inventory.version().c_str(), seconds, usage.ru_maxrss / 1024.0);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
