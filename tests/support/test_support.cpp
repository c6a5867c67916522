/*
 * Implements the shared test helpers: self-removing temporary folders, whole-file reads and
 * writes, and launching programs. run_program forks a child in its own process group with pipes on
 * all three standard streams, then polls them until both output pipes close or the deadline
 * passes, feeding standard input and optionally extending it through the answer callback.
 * start_program spawns without waiting. Both build their environment with environment_with and
 * their exec arrays with c_strings, and free_port asks the kernel for an unused loopback port.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    // Names come from random_device numbers; when create_directory fails, for example because the
    // name exists, a new name is tried, up to 100 times.
    auto p = base / ("zandrel-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      // Stored canonical, so path() is absolute with symlinks in the temporary folder resolved.
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  // The stream state is checked after the write, so a failed open or a failed write both throw.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string fixture_text(const std::string& name) { return read_file(source_dir() / "tests" / "fixtures" / name); }

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// These paths are baked in at compile time through the ZANDREL_BIN, ZANDREL_SOURCE_DIR and
// ZANDREL_BUILD_DIR macros.
fs::path zandrel_binary() { return ZANDREL_BIN; }
fs::path source_dir() { return ZANDREL_SOURCE_DIR; }
fs::path build_dir() { return ZANDREL_BUILD_DIR; }

namespace {

// This process's environment with `unset` removed and `overlay` laid over
// it, as "KEY=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overlay,
                                          const std::vector<std::string>& unset = {}) {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped; a key appearing twice keeps its later value.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal runs before the overlay, so a key both unset and overlaid ends with the overlay's
  // value.
  for (auto& k : unset) env.erase(k);
  for (auto& [k, v] : overlay) env[k] = v;
  std::vector<std::string> text;
  for (auto& [k, v] : env) text.push_back(k + "=" + v);
  return text;
}

// Pointers into `texts` for an exec call, ending with null.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int start_program(const std::vector<std::string>& argv, int out_fd, int err_fd,
                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text = environment_with(env);
  std::vector<char*> envp = c_strings(env_text);
  std::vector<std::string> args = argv;
  std::vector<char*> av = c_strings(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is inherited from the test process; standard error is redirected only when
  // err_fd is not negative.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns an error number instead of setting errno, which is why rc is passed to
  // strerror.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts) {
  // The child gets this process's environment minus opts.unset_env with opts.env laid over it.
  std::vector<std::string> envs = environment_with(opts.env, opts.unset_env);
  std::vector<char*> envp = c_strings(envs);
  std::vector<std::string> args = argv;
  std::vector<char*> av = c_strings(args);

  int out[2], err[2], in[2];
  if (pipe(out) || pipe(err) || pipe(in)) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    // The child leads its own process group so that the timeout's kill(-pid) also reaches anything
    // it started, such as a shell's children.
    setpgid(0, 0);
    // Exit 126 marks a failed chdir and 127 a failed exec, following the shell's codes.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // Replacing environ in the child makes execvp use the new environment, including its PATH for
    // the lookup.
    environ = envp.data();
    execvp(av[0], av.data());
    _exit(127);
  }
  close(in[0]); close(out[1]); close(err[1]);
  std::string input = opts.input.value_or("");
  size_t written = 0;
  bool awaiting_answer = static_cast<bool>(opts.answer);
  // With nothing to feed, standard input closes at once so the child reads end of file; otherwise
  // the pipe is made non-blocking so a child that is not reading cannot stall this loop.
  if (input.empty() && !awaiting_answer) { close(in[1]); in[1] = -1; }
  else fcntl(in[1], F_SETFL, O_NONBLOCK);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0 && written < input.size()) fds.push_back({in[1], POLLOUT, 0});
    // The 200 ms poll timeout lets the deadline be checked even while the child is silent.
    int n = poll(fds.data(), fds.size(), 200);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      break;
    }
    if (n <= 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t w = write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += w;
        // Standard input closes when a write fails or when all input is written and no answer is
        // pending; while an answer is pending it stays open after `input` is written.
        if (w < 0 || (written >= input.size() && !awaiting_answer)) { close(in[1]); in[1] = -1; }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        if (p.fd == out[0]) out_open = false; else err_open = false;
      } else {
        (p.fd == out[0] ? r.out : r.err).append(buf, got);
        // The callback sees all output so far each time standard output grows; once it returns
        // text, that text is appended to the input and no further calls are made.
        if (p.fd == out[0] && awaiting_answer && in[1] >= 0) {
          if (auto more = opts.answer(r.out)) {
            input += *more;
            awaiting_answer = false;
            // An empty answer leaves nothing to write, so the pipe closes here; otherwise the
            // write branch closes it after sending the answer.
            if (written >= input.size()) { close(in[1]); in[1] = -1; }
          }
        }
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]); close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A signal death maps to 128 plus the signal number, e.g. the timeout's SIGKILL gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult run_zandrel(const fs::path& home, const std::vector<std::string>& args, RunOptions opts) {
  std::vector<std::string> argv{zandrel_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // emplace leaves keys the caller already set, so the caller's HOME, NO_COLOR, COLUMNS or data
  // folder take precedence over these defaults.
  opts.env.emplace("HOME", home.string());
  opts.env.emplace("NO_COLOR", "1");
  opts.env.emplace("COLUMNS", "200");
  opts.env.emplace("ZANDREL_DATA_DIR", (source_dir() / "data").string());
  return run_program(argv, opts);
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  // Binding port 0 lets the kernel choose; after close the port is free again, so another process
  // can take it before it is used, which is why Simulator retries.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

}  // namespace testing_support
