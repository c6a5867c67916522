#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "utils/errors.hpp"
#include "utils/fs.hpp"
#include "utils/missing_program.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace zandrel {

namespace {

struct Spawned {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
};

// Builds the child's environment: the program's own with `env` laid over it.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// The one way the program starts a child: argv[0] looked up on PATH and run
// directly (no shell), `fds` placed on 0, 1 and 2 (-1 keeps the program's
// own), SIGPIPE back to its default. Returns 0 and the pid, or the errno of
// the failed start.
int start_child(const std::vector<std::string>& argv, const std::vector<std::string>* env, const int (&fds)[3],
                const std::filesystem::path& cwd, pid_t& pid) {
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target)
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Output already written by the program comes before the child's.
  std::fflush(stdout);
  std::fflush(stderr);
  int rc = posix_spawnp(&pid, av[0], &actions, &attr, av.data(), env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Whether `program` can be started: a path that is an executable file, or
// a name found on PATH (or, for programs run through sudo, in the system
// directories sudo also searches).
bool program_exists(const std::string& program, bool system_dirs) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  if (!find_executable(program).empty()) return true;
  if (!system_dirs) return false;
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// The program sudo is asked to run: the first word after sudo's options.
std::string sudo_target(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") return i + 1 < argv.size() ? argv[i + 1] : std::string();
    if (a.empty() || a[0] != '-') return a;
    if (a == "-u" || a == "-g" || a == "-p" || a == "-C" || a == "-D" || a == "-h" || a == "-r" || a == "-t") ++i;
  }
  return {};
}

// A program that is not installed is named with the way to get it, also
// when sudo is to run it (sudo would only say "command not found").
void check_programs(const std::vector<std::string>& argv) {
  if (fs::path(argv[0]).filename() != "sudo" || !program_exists(argv[0], false)) return;
  std::string target = sudo_target(argv);
  if (!target.empty() && !program_exists(target, true)) throw FileNotFoundError(missing_program_message(target));
}

[[noreturn]] void throw_start_failure(const std::vector<std::string>& argv, int error) {
  if (error == ENOENT && !program_exists(argv[0], false)) throw FileNotFoundError(missing_program_message(argv[0]));
  std::string msg = "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + argv[0] + "'";
  if (error == ENOENT) throw FileNotFoundError(msg);
  throw ValueError(msg);
}

// Starts argv[0] with its outputs piped back; stdin is piped only when
// `pipe_in`. Failing to start (not found, not executable) throws
// FileNotFoundError / ValueError, as the caller would see from the system.
Spawned spawn(const std::vector<std::string>& argv, const std::optional<std::map<std::string, std::string>>& env, bool pipe_in) {
  check_programs(argv);
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || (pipe_in && pipe2(in, O_CLOEXEC)))
    throw ValueError(std::string("cannot create a pipe: ") + std::strerror(errno));
  std::vector<std::string> envs;
  if (env) envs = merged_environment(*env);
  pid_t pid = -1;
  int rc = start_child(argv, env ? &envs : nullptr, {pipe_in ? in[0] : -1, out[1], err[1]}, {}, pid);
  close(out[1]);
  close(err[1]);
  if (pipe_in) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    if (pipe_in) close(in[1]);
    throw_start_failure(argv, rc);
  }
  return {pid, pipe_in ? in[1] : -1, out[0], err[0]};
}

// Feeds `input` and collects both outputs until the child closes them.
void communicate(int in_fd, int out_fd, int err_fd, const std::string& input, std::string& out, std::string& err) {
  size_t written = 0;
  if (in_fd >= 0) {
    if (input.empty()) {
      close(in_fd);
      in_fd = -1;
    } else {
      fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
  }
  bool out_open = out_fd >= 0, err_open = err_fd >= 0;
  // A child that exits while we still write must not kill us.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int nfds = 0;
    if (out_open) fds[nfds++] = {out_fd, POLLIN, 0};
    if (err_open) fds[nfds++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[nfds++] = {in_fd, POLLOUT, 0};
    if (poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < nfds; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (fds[i].fd == out_fd) out_open = false;
        else err_open = false;
      } else {
        (fds[i].fd == out_fd ? out : err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  sigaction(SIGPIPE, &old, nullptr);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

}  // namespace

ShellCommandResult::ShellCommandResult(std::string command, int pid, int out_fd, int err_fd)
    : command_(std::move(command)), pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

ShellCommandResult::~ShellCommandResult() {
  if (!exit_code_ && pid_ > 0) {
    // Reap the child so that it does not linger; its output is dropped.
    close(out_fd_);
    close(err_fd_);
    waitpid(pid_, nullptr, 0);
  }
}

void ShellCommandResult::wait() {
  if (exit_code_) return;
  communicate(-1, out_fd_, err_fd_, {}, out_, err_);
  exit_code_ = wait_status(pid_);
}

int ShellCommandResult::exit_code() {
  wait();
  return *exit_code_;
}

const std::string& ShellCommandResult::output() {
  wait();
  return out_;
}

const std::string& ShellCommandResult::stderr_text() {
  wait();
  return err_;
}

std::string ShellCommandResult::str() const {
  return "ShellCommandResult(command=" + command_ + ", exit_code=" + (exit_code_ ? std::to_string(*exit_code_) : "None") + ")";
}

ShellCommandResult& ShellCommandResult::raise_on_result() {
  if (exit_code() != 0) throw RunException("Error has occurred during shell command execution: " + stderr_text() + ".");
  return *this;
}

std::unique_ptr<ShellCommandResult> runsh(const std::string& command, bool sudo) {
  std::string line = sudo ? "sudo " + command : command;
  log::info("Executing [ " + line + " ]...");
  // stdin stays the program's own, as a shell started by hand would have it.
  Spawned s = spawn({"/bin/sh", "-c", line}, std::nullopt, false);
  return std::make_unique<ShellCommandResult>(line, s.pid, s.out_fd, s.err_fd);
}

std::string format_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  for (const auto& a : argv) quoted.push_back(quoted_literal(a));
  return "[" + join(quoted, ", ") + "]";
}

CommandOutput run_command(const CommandLine& cmd, bool check, const std::optional<std::map<std::string, std::string>>& env,
                          bool sudo, const std::optional<std::string>& run_input) {
  std::vector<std::string> argv;
  std::string shown;
  if (std::holds_alternative<std::string>(cmd)) {
    argv = {std::get<std::string>(cmd)};
    shown = std::get<std::string>(cmd);
  } else {
    argv = std::get<std::vector<std::string>>(cmd);
    shown = format_argv(argv);
  }
  if (sudo) {
    argv.insert(argv.begin(), "sudo");
    shown = format_argv(argv);
  }
  if (argv.empty()) throw ValueError("empty command");
  log::info("Executing [ " + join(argv, " ") + " ]...");
  Spawned s = spawn(argv, env, run_input.has_value());
  CommandOutput result;
  communicate(s.in_fd, s.out_fd, s.err_fd, run_input.value_or(""), result.out, result.err);
  result.exit_code = wait_status(s.pid);
  if (check && result.exit_code != 0) throw RunException("Command failed: " + shown + "\nError: " + result.err);
  return result;
}

int run_attached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ValueError("empty command");
  log::info("Executing [ " + join(argv, " ") + " ]...");
  check_programs(argv);
  // As system() does: the terminal's signals are the child's business while it runs.
  struct sigaction ign {}, old_int {}, old_quit {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGQUIT, &ign, &old_quit);
  pid_t pid = -1;
  int rc = start_child(argv, nullptr, {-1, -1, -1}, {}, pid);
  int status = rc == 0 ? wait_status(pid) : 0;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  if (rc != 0) throw_start_failure(argv, rc);
  return status;
}

void run_child(const std::vector<std::string>& argv, const ChildOptions& opts) {
  if (argv.empty()) throw ValueError("empty command");
  const std::string shown = join(argv, " ");
  log::info("Executing [ " + shown + " ]...");
  check_programs(argv);
  int null_fd = -1;
  if (opts.discard_output) null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  int rc = start_child(argv, nullptr, {-1, null_fd, null_fd}, opts.cwd, pid);
  if (null_fd >= 0) close(null_fd);
  if (rc == ENOENT && !program_exists(argv[0], false)) throw FileNotFoundError(missing_program_message(argv[0]));
  if (rc != 0) throw RunException("Command failed: " + shown + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunException("Command failed: " + shown + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFSIGNALED(status))
    throw RunException("Command failed: " + shown + " (killed by signal " + std::to_string(WTERMSIG(status)) + ")");
  throw RunException("Command failed: " + shown + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
}

}  // namespace zandrel
