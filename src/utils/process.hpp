// Child processes: shell command lines (runsh) and direct program runs
// (run_command) with their output captured, and tools run on the
// program's own streams (run_child). All start through one spawn.
#pragma once
#include "utils/errors.hpp"
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zandrel {

// A child process failed.
class RunException : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// Handle of a command line started through the shell. Reading exit_code,
// ok, output or stderr waits for the process and collects all its output
// once; later reads return the collected texts.
class ShellCommandResult {
public:
  ShellCommandResult(std::string command, int pid, int out_fd, int err_fd);
  ~ShellCommandResult();
  ShellCommandResult(const ShellCommandResult&) = delete;
  ShellCommandResult& operator=(const ShellCommandResult&) = delete;

  const std::string& command() const { return command_; }
  int exit_code();
  bool ok() { return exit_code() == 0; }
  const std::string& output();
  const std::string& stderr_text();
  // "ShellCommandResult(command=..., exit_code=...)", exit_code None until waited.
  std::string str() const;
  // Itself when the exit status is 0; otherwise throws RunException.
  ShellCommandResult& raise_on_result();

private:
  void wait();
  std::string command_;
  int pid_;
  int out_fd_, err_fd_;
  std::optional<int> exit_code_;
  std::string out_, err_;
};

std::unique_ptr<ShellCommandResult> runsh(const std::string& command, bool sudo = false);

struct CommandOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// A program and its arguments, or one text command.
using CommandLine = std::variant<std::vector<std::string>, std::string>;

// Runs the program directly (no shell) and waits for it. `env` is laid over
// the program's own environment. With `check`, a non-zero exit status
// raises RunException "Command failed: {cmd}\nError: {stderr}".
CommandOutput run_command(const CommandLine& cmd, bool check = true,
                          const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                          bool sudo = false, const std::optional<std::string>& run_input = std::nullopt);

// Runs the program directly with the program's own standard streams (an
// interactive tool on the user's terminal) and waits for it. While it runs,
// Ctrl-C and Ctrl-\ reach only the child. Its exit status (minus the signal
// number when a signal ended it); failing to start throws as run_command does.
int run_attached(const std::vector<std::string>& argv);

// The argument list as a bracketed list of single-quoted arguments.
std::string format_argv(const std::vector<std::string>& argv);

struct ChildOptions {
  std::filesystem::path cwd;  // empty: the program's current directory
  bool discard_output = false;
};

// Runs argv with the program's own standard streams (or its output
// discarded) and waits: for outside tools whose output the user watches.
// A non-zero exit status (or death by a signal) throws RunException naming
// the command line.
void run_child(const std::vector<std::string>& argv, const ChildOptions& opts = {});

}  // namespace zandrel
