// A small read-only HTTP file server living inside the process, for the
// realm to fetch a build output straight from the developer's machine.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

// How much one client may hold of the server.
struct ServerLimits {
  // Connections served at once; further ones wait to be accepted.
  std::size_t max_connections = 128;
  // The whole head of a request must arrive within this time, counted from
  // the connection or from the end of the previous answer.
  double head_seconds = 10;
  // An answer that makes no progress for this long is dropped.
  double send_stall_seconds = 30;
};

// Serves the regular files below a directory by GET and HEAD while it lives.
// Anything that would leave the directory (".." segments, encoded or not,
// absolute paths, symbolic links pointing out), directories and unknown
// files are answered 404; other methods 405. Each connection is served on
// a thread of its own; nothing is logged. A client that goes away, however
// abruptly, costs only its own connection.
class ServedDirectory {
public:
  // Listening on `host`:`port` (0: a free port) when constructed.
  ServedDirectory(const std::filesystem::path& dir, const std::string& host, int port = 0,
                  const ServerLimits& limits = {});
  // Stops accepting, closes the socket and joins the server for at most
  // 5 seconds.
  ~ServedDirectory();
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  int port() const;
  // Connections being served at this moment.
  std::size_t active_connections() const;
  // "http://{host}:{port}/"
  const std::string& base_url() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<ServedDirectory> serve_directory(const std::filesystem::path& dir, const std::string& host,
                                                 int port = 0, const ServerLimits& limits = {});

// The file a request target names below `canonical_root` (already resolved
// with no symbolic links), or nothing when it is refused or missing.
std::optional<std::filesystem::path> resolve_served_file(const std::filesystem::path& canonical_root,
                                                         std::string_view target);

}  // namespace zandrel
