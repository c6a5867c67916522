// Usage: version-bench <folder>. Prints the project version, or the error
// and status 1.
#include <cstdio>
#include <exception>

#include "utils/project_version.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  try {
    std::puts(zandrel::get_project_version(argv[1]).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
