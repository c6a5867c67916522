// Helpers shared by every test executable: temporary folders, files, and
// running the real `zandrel` binary (or any program) with captured output.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh directory removed (recursively) when the object goes away.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);
// The text of a shared test file under tests/fixtures.
std::string fixture_text(const std::string& name);
// The names of the entries directly in `dir`, sorted.
std::vector<std::string> sorted_names(const fs::path& dir);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;   // laid over a minimal environment
  std::vector<std::string> unset_env;       // removed from the environment
  std::optional<std::string> input;         // fed to standard input (else /dev/null)
  // Answers a question that depends on earlier output: called with all
  // standard output so far whenever more arrives, until it returns text,
  // which is then written to standard input (after `input`), which closes.
  std::function<std::optional<std::string>(const std::string& out)> answer;
  fs::path cwd;                             // empty: inherit
  int timeout_seconds = 60;
};

// Runs argv[0] (looked up on PATH) with the given arguments.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Starts argv[0] (looked up on PATH) without waiting for it, with `env`
// laid over this process's environment and standard output, and standard
// error unless -1, on the given descriptors. Returns its process id.
int start_program(const std::vector<std::string>& argv, int out_fd, int err_fd = -1,
                  const std::map<std::string, std::string>& env = {});

// The message of the exception `fn` throws, or "<no error>".
std::string error_of(const std::function<void()>& fn);

// Runs the built zandrel binary with HOME set to `home`.
RunResult run_zandrel(const fs::path& home, const std::vector<std::string>& args, RunOptions opts = {});

fs::path zandrel_binary();
fs::path source_dir();
fs::path build_dir();

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace testing_support
