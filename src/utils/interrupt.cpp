#include "utils/interrupt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zandrel {

namespace {
termios g_saved;
volatile sig_atomic_t g_have_saved = 0;

// Work files and directories to remove if an interrupt ends the program:
// fixed storage, so the handler reads them without allocating.
constexpr int kSlots = 32;
constexpr size_t kPathMax = 4096;
char g_dirs[kSlots][kPathMax];
volatile sig_atomic_t g_dir_used[kSlots];

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Removes everything below the open directory `fd` with system calls only
// (async-signal-safe). Symbolic links are removed, never followed.
void remove_below(int fd, int depth) {
  if (depth > 256) return;
  alignas(8) char buf[2048];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) return;
    bool progress = false;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (d->d_type != DT_DIR && unlinkat(fd, name, 0) == 0) {
        progress = true;
        continue;
      }
      int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      remove_below(sub, depth + 1);
      close(sub);
      if (unlinkat(fd, name, AT_REMOVEDIR) == 0) progress = true;
    }
    // Entries that cannot be removed come back on every read: stop then.
    if (!progress) return;
    lseek(fd, 0, SEEK_SET);
  }
}

void remove_registered_paths() {
  for (int i = 0; i < kSlots; ++i) {
    if (!g_dir_used[i]) continue;
    int fd = open(g_dirs[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A file (or a link, which is removed, not followed).
      unlink(g_dirs[i]);
      continue;
    }
    remove_below(fd, 0);
    close(fd);
    rmdir(g_dirs[i]);
  }
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_interrupt(int sig) {
  // Only async-signal-safe calls here.
  if (g_have_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  if (isatty(STDOUT_FILENO)) {
    static const char show_cursor[] = "\r\x1b[2K\x1b[?25h";
    (void)!write(STDOUT_FILENO, show_cursor, sizeof show_cursor - 1);
  }
  remove_registered_paths();
  static const char msg[] = "\nAborted!\n";
  (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
  if (sig == SIGINT) _exit(1);
  // Whoever sent SIGTERM or SIGHUP sees the program end by that signal.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void block_stop_signals(sigset_t* old) {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kStopSignals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, old);
}
}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // One clean-up at a time, whichever signals come.
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
}

void ignore_broken_pipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void exit_reader_gone() {
  remove_registered_paths();
  _exit(128 + SIGPIPE);
}

void set_terminal_to_restore(const termios* settings) {
  if (settings) {
    g_saved = *settings;
    g_have_saved = 1;
  } else {
    g_have_saved = 0;
  }
}

int remove_on_interrupt(const std::string& dir) {
  if (dir.empty() || dir.size() >= kPathMax || dir[0] != '/') return -1;
  // An interrupt must not see a half-copied path.
  sigset_t old;
  block_stop_signals(&old);
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (g_dir_used[i]) continue;
    std::memcpy(g_dirs[i], dir.c_str(), dir.size() + 1);
    g_dir_used[i] = 1;
    slot = i;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return slot;
}

void forget_on_interrupt(int slot) {
  if (slot >= 0 && slot < kSlots) g_dir_used[slot] = 0;
}

}  // namespace zandrel
