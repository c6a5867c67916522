// Request heads as a client sends them, several on one connection, through
// the file server's own steps: find each head, parse it, resolve its target
// below a served directory. Whatever resolves must be a file inside it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "repo/file_server.hpp"
#include "repo/request_head.hpp"
#include "targets.hpp"

namespace fuzz {

namespace fs = std::filesystem;

namespace {

// A served directory with the shapes that matter: nested files, a name with
// a blank, links that stay inside and links that point out.
struct ServedTree {
  fs::path base;
  fs::path root;
  ServedTree() {
    std::string tmpl = (fs::temp_directory_path() / "zandrel-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
    base = fs::canonical(tmpl);
    root = base / "www";
    fs::create_directories(root / "zandrel-elements/core/1.0.0");
    fs::create_directories(base / "outside");
    for (const char* f : {"zandrel-elements/inventory.json", "zandrel-elements/core/1.0.0/manifest.yaml", "a b.txt"})
      std::ofstream(root / f) << "x";
    std::ofstream(base / "outside/secret.txt") << "secret";
    fs::create_symlink("zandrel-elements/inventory.json", root / "inside.json");
    fs::create_symlink(base / "outside/secret.txt", root / "leak.txt");
    fs::create_symlink(base / "outside", root / "leakdir");
  }
  ~ServedTree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

}  // namespace

void run_request_head(std::string_view input) {
  static const ServedTree tree;
  const std::string root = tree.root.string() + "/";
  for (int i = 0; i < 16; ++i) {
    std::size_t end = zandrel::request_head_end(input);
    if (end == std::string_view::npos) return;
    auto req = zandrel::parse_request_head(input.substr(0, end));
    input.remove_prefix(end);
    if (!req) return;
    auto file = zandrel::resolve_served_file(tree.root, req->target);
    if (file && (file->string().compare(0, root.size(), root) != 0 || !fs::is_regular_file(*file)))
      throw std::logic_error("served outside the directory: " + req->target + " -> " + file->string());
  }
}

}  // namespace fuzz
