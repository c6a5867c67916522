// A small read-only HTTP file server living inside the process, for the
// realm to fetch a build output straight from the developer's machine.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

// Serves the regular files below a directory by GET and HEAD while it lives.
// Anything that would leave the directory (".." segments, encoded or not,
// absolute paths, symbolic links pointing out), directories and unknown
// files are answered 404; other methods 405. Each connection is served on
// a thread of its own; nothing is logged.
class ServedDirectory {
public:
  // Listening on `host`:`port` (0: a free port) when constructed.
  ServedDirectory(const std::filesystem::path& dir, const std::string& host, int port = 0);
  // Stops accepting, closes the socket and joins the server for at most
  // 5 seconds.
  ~ServedDirectory();
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  int port() const;
  // "http://{host}:{port}/"
  const std::string& base_url() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<ServedDirectory> serve_directory(const std::filesystem::path& dir, const std::string& host,
                                                 int port = 0);

// The file a request target names below `canonical_root` (already resolved
// with no symbolic links), or nothing when it is refused or missing.
std::optional<std::filesystem::path> resolve_served_file(const std::filesystem::path& canonical_root,
                                                         std::string_view target);

}  // namespace zandrel
