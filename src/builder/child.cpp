/*
 * Runs an outside command through posix_spawnp, which searches PATH and passes on the current
 * environment. The child can start in another directory and can have its output sent to /dev/null.
 * The caller then waits for the child, and a spawn failure, wait failure, death by a signal or
 * non-zero exit each becomes a RunException that names the joined command line.
 */
#include "builder/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/errors.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace zandrel {

void run_child(const std::vector<std::string>& argv, const ChildOptions& opts) {
  if (argv.empty()) throw ValueError("empty command");
  std::string shown = join(argv, " ");
  log::info("Executing [ " + join(argv, " ") + " ]...");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end with a null pointer. Its pointers borrow argv's strings, which
  // live until the call returns.
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
  if (opts.discard_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw RunException("Command failed: " + shown + ": " + std::strerror(rc));

  int status = 0;
  // waitpid is retried when a signal interrupts it (EINTR); any other error stops the wait with an
  // exception.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunException("Command failed: " + shown + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFSIGNALED(status))
    throw RunException("Command failed: " + shown + " (killed by signal " + std::to_string(WTERMSIG(status)) + ")");
  throw RunException("Command failed: " + shown + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
}

}  // namespace zandrel
