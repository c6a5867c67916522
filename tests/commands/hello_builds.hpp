// The sample element of examples/ built twice (versions 1.0.0 and 1.1.0)
// with the packer stand-in, once per test executable.
#pragma once
#include <gtest/gtest.h>

#include "fake_packer.hpp"
#include "test_support.hpp"

namespace commands_testing {

namespace fs = std::filesystem;
using testing_support::RunOptions;

// Both builds run once, on the first call to get(), and the temp dir that holds them belongs to
// this function-local static until the program exits.
struct HelloBuilds {
  testing_support::TempDir dir;
  // v1 is built from the commit tagged 1.0.0 and v2 from the one tagged 1.1.0, whose hello.conf
  // differs.
  fs::path v1, v2;  // build outputs

  static const HelloBuilds& get() {
    // If the constructor throws, C++ leaves the static uninitialised, so the next get() tries both
    // builds again.
    static HelloBuilds builds;
    return builds;
  }

private:
  HelloBuilds() {
    fs::path bin = buildtest::install_fake_packer(dir.path());
    fs::path project = dir / "project";
    fs::copy(testing_support::source_dir() / "examples" / "hello-element", project, fs::copy_options::recursive);
    RunOptions git_opts;
    // HOME is pointed inside the temp dir so the user's global git configuration is not read, and
    // the identity comes from the -c options in each call.
    git_opts.env["HOME"] = (dir / "home").string();
    auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", project.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"});
      auto r = testing_support::run_program(args, git_opts);
      if (r.status != 0) throw std::runtime_error("git failed: " + r.err);
    };
    auto build = [&](const fs::path& out) {
      RunOptions o;
      o.env["PATH"] = buildtest::path_with(bin);
      // Each build may take up to 300 seconds.
      o.timeout_seconds = 300;
      auto r = testing_support::run_zandrel(dir / "home", {"build", project.string(), "-o", out.string(), "--no-validate"}, o);
      if (r.status != 0) throw std::runtime_error("build failed: " + r.out + r.err);
    };
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "first"});
    // The tag is made before the build, so the build runs on a tagged commit.
    git({"tag", "1.0.0"});
    v1 = dir / "out-1.0.0";
    build(v1);
    // commit -am stages only tracked files, so configs/hello.conf must already be in the first
    // commit. Otherwise git finds nothing to commit and the constructor throws.
    testing_support::write_file(project / "configs" / "hello.conf", "greeting = second\n");
    git({"commit", "-q", "-am", "second"});
    git({"tag", "1.1.0"});
    v2 = dir / "out-1.1.0";
    build(v2);
  }
};

}  // namespace commands_testing
