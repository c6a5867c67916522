// Every file the program writes is created new: never an existing file,
// never through a symbolic link planted at the name. A file that replaces
// another is written under a temporary name beside it and renamed over it
// only when complete; until then it is removed when its writer gives up,
// and also when an interrupt ends the program.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "utils/fd.hpp"

namespace zandrel {

namespace fs = std::filesystem;

inline constexpr fs::perms OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;
inline constexpr fs::perms WORLD_READABLE = OWNER_ONLY | fs::perms::group_read | fs::perms::others_read;

// Creates `path` for writing with O_CREAT|O_EXCL|O_NOFOLLOW and `mode`
// (less the umask). Anything already at the name, a link included, fails
// with EEXIST through throw_os_error.
UniqueFd create_new_file(const fs::path& path, fs::perms mode = OWNER_ONLY);

// True for "<dir>/.<name>.<digits>.tmp", the temporary name of a
// PendingFile for "<dir>/<name>".
bool is_pending_name(const std::string& file_name);

class PendingFile {
public:
  struct Options {
    // Creation mode, less the umask (see also set_mode).
    fs::perms mode = OWNER_ONLY;
    // A fixed temporary name instead of a unique one. Anything already
    // there fails with EEXIST, unless `replace_leftover` allows removing
    // what no live writer holds (a killed run's file, or a link).
    std::optional<fs::path> temp_name{};
    bool replace_leftover = false;
  };

  // Creates the temporary file, by default ".<name>.<digits>.tmp" in the
  // target's directory; leftovers of that naming that no live writer holds
  // (a killed run) are removed. Throws through throw_os_error.
  explicit PendingFile(fs::path target) : PendingFile(std::move(target), Options{}) {}
  PendingFile(fs::path target, Options options);
  // Removes the temporary file unless it was committed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return tmp_; }
  const fs::path& target() const { return target_; }

  // Sets exactly these permission bits (the umask does not apply).
  void set_mode(fs::perms mode);
  // Closes the file and renames it over the target. `durable` syncs the
  // data before and the directory after the rename.
  void commit(bool durable = false);
  // Removes the temporary file now.
  void discard();

private:
  fs::path target_, tmp_;
  UniqueFd fd_;
  int interrupt_slot_ = -1;
  bool done_ = false;
};

}  // namespace zandrel
