// The worker child process of a backup run. It is forked with the job to
// run, lives in its own process group (so the terminal's Ctrl-C goes to the
// caller, which decides), dies with its parent, and sends its log lines and
// tables back over a pipe, so that they reach whatever output the caller
// has.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "output/console.hpp"
#include "output/table.hpp"

namespace zandrel::backup {

// The worker's logger: every line goes to the caller.
class RelayLogger : public AbstractLogger {
public:
  explicit RelayLogger(int fd) : fd_(fd) {}
  void error(const std::string& msg) override { send('E', msg); }
  void warning(const std::string& msg) override { send('W', msg); }
  void info(const std::string& msg) override { send('I', msg); }
  void important(const std::string& msg) override { send('G', msg); }
  void table(const Table& table);

private:
  void send(char kind, const std::string& payload);
  int fd_;
};

// SIGINT, SIGTERM and SIGHUP set a flag (and wake the watch) while a run
// is watched, instead of ending the program on the spot. Nested ones share
// the outermost.
class StopSignals {
public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  static bool received();
  static int wake_fd();
  // Sleeps `seconds` (not scaled) or until a stop signal; true when one came.
  static bool sleep_for(double seconds);

private:
  struct sigaction old_int_ {}, old_term_ {}, old_hup_ {};
};

class Worker {
public:
  // Forks and runs `job` in the child, which then exits.
  explicit Worker(std::function<void(RelayLogger&)> job);
  // Kills a worker that is still running.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Waits up to `seconds` (or until a stop signal) for the worker to end,
  // passing on what it sends. True when it has ended.
  bool wait_for(double seconds, AbstractLogger& logger, const std::function<void(const Table&)>& show_table);
  // SIGTERM to the worker's group, then up to `seconds` for it to end.
  // False when it is still running.
  bool terminate(double seconds);
  // SIGKILL to the worker's group, then reaps it.
  void kill();
  bool running() const { return pid_ > 0; }

private:
  bool reap(bool block);
  void drain(AbstractLogger& logger, const std::function<void(const Table&)>& show_table);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace zandrel::backup
