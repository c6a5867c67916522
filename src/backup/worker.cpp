/*
 * Runs a backup job in a forked child and relays its output back. The child logs through
 * RelayLogger, which frames each line or table as a kind byte, a four-byte length and the payload
 * on a pipe. Worker::wait_for reads that pipe, reassembles records in pending_ and hands complete
 * ones to the parent's logger. StopSignals installs handlers that set a flag and write to a
 * self-pipe, so wait_for and sleep_for leave poll as soon as a stop signal arrives. terminate and
 * kill signal the child's process group and reap it.
 */
#include "backup/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "utils/json.hpp"

namespace zandrel::backup {

namespace {

// Shared between the signal handler and the watchers: the stop flag, the self-pipe that wakes
// poll, and the count of live StopSignals objects.
volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};
int g_depth = 0;

// Only sets the flag and writes one byte; the pipe is nonblocking, so a full pipe drops the byte
// instead of blocking the handler.
void on_stop_signal(int) {
  g_stop = 1;
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "s", 1);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Record layout: kind byte, payload length as four bytes in host order, payload; info "hi" becomes
// 7 bytes. Partial writes continue where they stopped.
void RelayLogger::send(char kind, const std::string& payload) {
  std::string rec(1, kind);
  uint32_t len = static_cast<uint32_t>(payload.size());
  rec.append(reinterpret_cast<const char*>(&len), sizeof len);
  rec += payload;
  const char* p = rec.data();
  size_t left = rec.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the caller is gone; nothing to tell
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void RelayLogger::table(const Table& table) {
  Json j = {{"titles", table.titles}, {"rows", table.rows()}};
  send('T', j.dump());
}

StopSignals::StopSignals() {
  // Nested: the outermost one already catches the signals.
  if (g_depth++ > 0) return;
  g_stop = 0;
  // Without the pipe, watchers fall back to checking the flag at least once a second.
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
  sigaction(SIGHUP, &sa, &old_hup_);
}

StopSignals::~StopSignals() {
  if (--g_depth > 0) return;
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGHUP, &old_hup_, nullptr);
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool StopSignals::received() { return g_stop != 0; }
int StopSignals::wake_fd() { return g_wake[0]; }

bool StopSignals::sleep_for(double seconds) {
  const double deadline = now_seconds() + seconds;
  while (!received()) {
    double left = deadline - now_seconds();
    if (left <= 0) return false;
    pollfd fds[1] = {{wake_fd(), POLLIN, 0}};
    // Without a wake pipe the flag is still seen within a second.
    int ms = static_cast<int>(std::min(left, wake_fd() >= 0 ? 3600.0 : 1.0) * 1000) + 1;
    ::poll(fds, wake_fd() >= 0 ? 1 : 0, ms);
  }
  return true;
}

Worker::Worker(std::function<void(RelayLogger&)> job) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  // Flushing first keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    throw std::runtime_error(std::string("cannot start the backup process: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(p[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Exits if the parent died before the death signal was armed, since that signal would then
    // never come. The parent's handlers are then reset to defaults, and SIGPIPE is ignored so a
    // vanished reader makes send's write fail instead of ending the child.
    if (::getppid() != parent) ::_exit(1);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    {
      RelayLogger relay(p[1]);
      try {
        job(relay);
      } catch (const std::exception& e) {
        // The child's last frame: its failure travels to the parent as an
        // error line and the exit status.
        relay.error(e.what());
        status = 1;
      } catch (...) {
        status = 1;
      }
    }
    // _exit skips exit handlers and destructors of state copied from the parent, so stdout is
    // flushed by hand.
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(p[1]);
  // Also from here, so that the group exists before the caller signals it.
  ::setpgid(pid, pid);
  // The parent keeps only the read end; with its write end closed, the pipe reports end of file
  // once the child exits.
  pid_ = pid;
  fd_ = p[0];
}

Worker::~Worker() {
  if (pid_ > 0) kill();
  if (fd_ >= 0) ::close(fd_);
}

// With block false, a child still running gives false; any other outcome, a waitpid error
// included, marks the worker as gone.
bool Worker::reap(bool block) {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  pid_ = -1;
  return true;
}

void Worker::drain(AbstractLogger& logger, const std::function<void(const Table&)>& show_table) {
  // A record needs its 5-byte header and its whole payload; an incomplete one stays in pending_
  // for the next read. Unknown kinds, 'I' included, go to info.
  while (pending_.size() >= 5) {
    uint32_t len;
    std::memcpy(&len, pending_.data() + 1, sizeof len);
    if (pending_.size() < 5 + len) return;
    char kind = pending_[0];
    std::string msg = pending_.substr(5, len);
    pending_.erase(0, 5 + len);
    switch (kind) {
      case 'E': logger.error(msg); break;
      case 'W': logger.warning(msg); break;
      case 'G': logger.important(msg); break;
      case 'T': {
        // Parsed without exceptions: a payload that is not a JSON object is dropped.
        Json j = Json::parse(msg, nullptr, false);
        if (j.is_object()) {
          Table t = get_table(j["titles"].get<std::vector<std::string>>());
          for (const auto& row : j["rows"].get<std::vector<std::vector<std::string>>>()) t.add_row(row);
          show_table(t);
        }
        break;
      }
      default: logger.info(msg);
    }
  }
}

bool Worker::wait_for(double seconds, AbstractLogger& logger, const std::function<void(const Table&)>& show_table) {
  const double deadline = now_seconds() + seconds;
  while (fd_ >= 0) {
    // On a stop signal or timeout the child is only checked, not waited for, so the caller decides
    // what to do with it.
    if (StopSignals::received()) return reap(false);
    double left = deadline - now_seconds();
    if (left <= 0) return reap(false);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {StopSignals::wake_fd(), POLLIN, 0}};
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    // Any read result other than data or EINTR, end of file included, closes the pipe and ends the
    // watch.
    if (fds[0].revents) {
      char buf[65536];
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        pending_.append(buf, static_cast<size_t>(got));
        drain(logger, show_table);
        continue;
      }
      // End of the pipe: the worker is exiting.
      ::close(fd_);
      fd_ = -1;
    }
  }
  // The child has closed the pipe, so it is waited for.
  return reap(true);
}

bool Worker::terminate(double seconds) {
  if (pid_ <= 0) return true;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Both the group and the child itself were signalled; the child is then checked every 20 ms
  // until the deadline.
  const double deadline = now_seconds() + seconds;
  while (!reap(false)) {
    if (now_seconds() >= deadline) return false;
    ::usleep(20000);
  }
  return true;
}

void Worker::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so the blocking reap ends.
  reap(true);
}

}  // namespace zandrel::backup
