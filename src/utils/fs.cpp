/*
 * Provides file-system helpers built on POSIX calls: the home directory and tilde expansion, a
 * bounded whole-file read, fsync over a list of paths, atomic replacement through PendingFile, and
 * a PATH search. Failures become the program's exceptions, except in sync_paths, which throws
 * std::system_error.
 */
#include "utils/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "utils/errors.hpp"
#include "utils/fd.hpp"
#include "utils/new_file.hpp"
#include "utils/safe_text.hpp"

namespace zandrel {

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // HOME takes precedence over the password entry, and "/" is the last resort when neither gives
  // an answer.
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string expand_user(const std::string& path) {
  if (path == "~") return home_dir().string();
  // Only the current user's home is expanded: "~/x" becomes $HOME/x, while "~other/x" is returned
  // unchanged.
  if (path.rfind("~/", 0) == 0) return (home_dir() / path.substr(2)).string();
  return path;
}

std::string read_text_file(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
    if (err == ENOENT) throw FileNotFoundError(msg);
    throw ValueError(msg);
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so it is refused here with its own message.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ValueError("[Errno 21] Is a directory: '" + path.string() + "'");
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw ValueError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'");
    }
    if (n == 0) break;
    // The size is checked before appending, so no more than limit bytes are ever held: with limit
    // 100 and 90 bytes already read, a 64-byte chunk is refused.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      throw ValueError("'" + path.string() + "' is larger than " + size_text(limit) + "; it was not read");
    }
    out.append(buf, n);
  }
  ::close(fd);
  return out;
}

void sync_paths(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot sync " + p.string());
    }
    ::close(fd);
  }
}

void atomic_write_file(const fs::path& path, std::string_view content, fs::perms mode) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  PendingFile file(path);
  write_all(file.fd(), content.data(), content.size(), file.path());
  file.set_mode(mode);
  file.commit(/*durable=*/true);
}

fs::path find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  // A name containing '/' is not searched for; only bare command names are looked up.
  if (!path || name.empty() || name.find('/') != std::string::npos) return {};
  std::string_view dirs(path);
  while (true) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    // An empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace zandrel
