#include "utils/root_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "utils/errors.hpp"
#include "utils/process.hpp"

namespace zandrel {

namespace {

// Removes the temporary file however the function is left.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void write_root_owned_file(const std::string& content, const std::string& dest_path, const std::string& mode) {
  // Both reach the command line: a mode must be a mode and a path must not
  // read as an option.
  if (!std::regex_match(mode, std::regex("[0-7]{3,4}"))) throw ValueError("Invalid file mode '" + mode + "'");
  if (dest_path.empty() || dest_path.front() == '-') throw ValueError("Invalid destination path '" + dest_path + "'");

  auto dir = std::filesystem::path(dest_path).parent_path();
  run_command(std::vector<std::string>{"mkdir", "-p", dir.empty() ? "." : dir.string()}, true, std::nullopt, true);

  TempFile tmp;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zandrel-root-file-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());  // owner-only permissions
  if (fd < 0) throw ZandrelException("Cannot create a temporary file: " + std::string(std::strerror(errno)));
  tmp.path = tmpl;
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw ZandrelException("Cannot write a temporary file: " + std::string(std::strerror(err)));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw ZandrelException("Cannot write a temporary file: " + std::string(std::strerror(errno)));

  run_command(std::vector<std::string>{"install", "-m", mode, tmp.path, dest_path}, true, std::nullopt, true);
}

}  // namespace zandrel
