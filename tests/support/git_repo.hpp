// A git repository made in a test, driven by the git tool.
#pragma once
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace testing_support {

// A repository in a temporary folder, driven by the git tool with a fixed
// identity and no user or system configuration.
class GitRepo {
public:
  GitRepo() {
    fs::create_directories(home());
    git({"init", "-q", "-b", "main"});
  }

  fs::path path() const { return dir_ / "work"; }
  fs::path home() const { return dir_ / "home"; }

  std::string git(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::optional<std::string>& input = std::nullopt) const {
    fs::create_directories(path());
    std::vector<std::string> argv{"git", "-C", path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.env = {{"HOME", home().string()},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_AUTHOR_NAME", "Test"},
                {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                {"GIT_COMMITTER_NAME", "Test"},
                {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.input = input;
    const auto r = run_program(argv, opts);
    if (r.status != 0) throw std::runtime_error("git failed: " + r.err);
    auto out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // An empty commit with the given committer date (git's date syntax); the
  // author date is deliberately different, as only the commit time counts.
  std::string commit(const std::string& message, const std::string& date = "2024-01-01T00:00:00+00:00") {
    git({"commit", "-q", "--allow-empty", "-m", message},
        {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", "2001-02-03T04:05:06+00:00"}});
    return head();
  }

  std::string head() const { return git({"rev-parse", "HEAD"}); }

  // `count` commits on top of HEAD through fast-import (quicker than one
  // process per commit), one second apart from `first_time`; returns their ids
  // oldest first. The branch `branch` ends at the last one.
  std::vector<std::string> bulk_commits(int count, long first_time, const std::string& branch = "main") {
    std::ostringstream s;
    const std::string parent = head();
    for (int i = 0; i < count; ++i) {
      s << "commit refs/heads/" << branch << "\nmark :" << i + 1 << "\n"
        << "committer Test <test@example.invalid> " << first_time + i << " +0000\n"
        << "data 3\nc" << i % 10 << "\n";
      if (i == 0) s << "from " << parent << "\n";
      s << "\n";
    }
    git({"fast-import", "--quiet"}, {}, s.str());
    git({"reset", "-q", "--hard"});
    std::vector<std::string> ids;
    std::istringstream list(git({"rev-list", "--reverse", "--max-count=" + std::to_string(count), branch}));
    for (std::string id; std::getline(list, id);) ids.push_back(id);
    return ids;
  }

  // The project version's label for HEAD, worked out with the git tool.
  std::string label() const {
    const auto stamp = git({"log", "-1", "--format=%cd", "--date=format-local:%Y%m%d%H%M%S"},
                           {{"TZ", "UTC"}});
    return stamp + "." + head().substr(0, 8);
  }

private:
  TempDir dir_;
};

}  // namespace testing_support
