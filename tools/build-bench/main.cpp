// build-bench gzip <src> <dst>           gzip level 5, as the image step does
// build-bench tar-zst <dir> <target>     directory artifact as .tar.zst
#include <cstdio>
#include <exception>
#include <string>

#include "builder/archive.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: build-bench gzip|tar-zst <source> <target>\n");
    return 2;
  }
  try {
    std::string mode = argv[1];
    if (mode == "gzip") zandrel::gzip_file(argv[2], argv[3], 5);
    else if (mode == "tar-zst") zandrel::archive_directory(argv[2], argv[3], false);
    else return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "build-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
