#include "utils/new_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "utils/interrupt.hpp"

namespace zandrel {

namespace {

constexpr std::string_view kTmpSuffix = ".tmp";

// A live writer holds an exclusive lock on its temporary file for as long
// as it writes; the kernel drops the lock when the writer dies, however it
// dies. So a file of our naming that can be locked is a leftover.
// Returns false when the file is being written.
bool remove_unless_live(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) return true;  // never ours; creating over it fails
  if (!S_ISREG(st.st_mode)) {
    ::unlink(path.c_str());
    return true;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  bool removed = true;
  struct stat held {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    removed = false;
  } else if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev &&
             st.st_ino == held.st_ino) {
    ::unlink(path.c_str());
  }
  ::close(fd);
  return removed;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ".<name>.<digits>.tmp" -> "<name>"; empty when the name is not of that form.
std::string pending_target_name(std::string_view file_name) {
  if (file_name.size() < 1 + 1 + kTmpSuffix.size() || file_name.front() != '.' || !file_name.ends_with(kTmpSuffix))
    return {};
  std::string_view inner = file_name.substr(1, file_name.size() - 1 - kTmpSuffix.size());
  auto dot = inner.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !all_digits(inner.substr(dot + 1))) return {};
  return std::string(inner.substr(0, dot));
}

void remove_leftovers(const fs::path& dir, const std::string& target_name, const fs::path& own) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (pending_target_name(name) != target_name) continue;
    fs::path p = dir / name;
    if (p != own) remove_unless_live(p);
  }
  ::closedir(d);
}

}  // namespace

UniqueFd create_new_file(const fs::path& path, fs::perms mode) {
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<unsigned>(mode));
}

bool is_pending_name(const std::string& file_name) { return !pending_target_name(file_name).empty(); }

PendingFile::PendingFile(fs::path target, Options options) : target_(std::move(target)) {
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  const auto mode = static_cast<unsigned>(options.mode);
  std::random_device rd;
  for (int attempt = 0; !fd_; ++attempt) {
    if (options.temp_name) {
      tmp_ = *options.temp_name;
      if (options.replace_leftover && !remove_unless_live(tmp_)) throw_os_error(EEXIST, tmp_);
    } else {
      tmp_ = dir / ("." + target_.filename().string() + "." + std::to_string(rd()) + std::string(kTmpSuffix));
    }
    int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100 && (!options.temp_name || options.replace_leftover)) continue;
      throw_os_error(errno, tmp_);
    }
    // Between the creation and the lock another writer's clean-up may
    // have taken the file for a leftover: then it is gone, and we start over.
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      if (attempt < 100) continue;
      throw_os_error(EAGAIN, tmp_);
    }
    fd_.reset(fd);
  }
  interrupt_slot_ = remove_on_interrupt(fs::absolute(tmp_).string());
  if (!options.temp_name) remove_leftovers(dir, target_.filename().string(), tmp_);
}

PendingFile::~PendingFile() {
  if (!done_) discard();
}

void PendingFile::set_mode(fs::perms mode) {
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) throw_os_error(errno, tmp_);
}

void PendingFile::commit(bool durable) {
  if (durable && ::fsync(fd_.get()) != 0) throw_os_error(errno, tmp_);
  // Renamed while still open: closing drops the lock, and another writer's
  // clean-up would then take the file for a leftover.
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw_os_error(errno, target_);
  done_ = true;
  forget_on_interrupt(interrupt_slot_);
  interrupt_slot_ = -1;
  if (int err = fd_.close()) throw_os_error(err, target_);
  if (!durable) return;
  fs::path dir = target_.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void PendingFile::discard() {
  if (done_) return;
  done_ = true;
  ::unlink(tmp_.c_str());
  fd_.reset();
  forget_on_interrupt(interrupt_slot_);
  interrupt_slot_ = -1;
}

}  // namespace zandrel
