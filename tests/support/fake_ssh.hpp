// The fake `ssh` of tests/support/bin put first on PATH for the life of the
// object; its calls are recorded in a fresh file. Header-only.
#pragma once

#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class FakeSsh {
public:
  FakeSsh() {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", ((source_dir() / "tests/support/bin").string() + ":" + old_path_).c_str(), 1);
    setenv("ZANDREL_FAKE_SSH_LOG", log_path().c_str(), 1);
    unsetenv("ZANDREL_FAKE_SSH_FAIL");
    unsetenv("ZANDREL_FAKE_SSH_STATUS");
  }
  ~FakeSsh() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("ZANDREL_FAKE_SSH_LOG");
    unsetenv("ZANDREL_FAKE_SSH_FAIL");
    unsetenv("ZANDREL_FAKE_SSH_STATUS");
  }
  FakeSsh(const FakeSsh&) = delete;
  FakeSsh& operator=(const FakeSsh&) = delete;

  fs::path log_path() const { return dir_.path() / "ssh-calls"; }
  // Every later call fails with this text on standard error (status 255).
  void fail_with(const std::string& text) { setenv("ZANDREL_FAKE_SSH_FAIL", text.c_str(), 1); }
  // Environment for a child process (run_zandrel) that should use the fake.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e{{"PATH", std::getenv("PATH")}, {"ZANDREL_FAKE_SSH_LOG", log_path().string()}};
    if (const char* f = std::getenv("ZANDREL_FAKE_SSH_FAIL")) e["ZANDREL_FAKE_SSH_FAIL"] = f;
    return e;
  }

  // The arguments of every call so far, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::stringstream ss(line);
      for (std::string a; std::getline(ss, a, '\t');) args.push_back(a);
      out.push_back(args);
    }
    return out;
  }

private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace testing_support
