// A temporary HOME whose configuration names realms served by the realm
// simulator, for end-to-end tests of the real binary.
#pragma once
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

namespace testing_support {

class RealmHome {
public:
  // `extra_config` is appended to the configuration file (more realms,
  // `repositories`...). The realm `sim` is current; `stand` is the same
  // endpoint marked local in the loopback network.
  explicit RealmHome(const std::string& extra_config = "")
      : sim_(std::vector<std::string>{"--seed", seed_path()}) {
    const std::string ctx = "    current-context: admin\n    contexts: {admin: {user: admin, password: admin}}\n";
    config_ = "current-realm: sim\nrealms:\n"
              "  sim:\n    endpoint: " + sim_.url() + "\n" + ctx +
              "  stand:\n    endpoint: " + sim_.url() + "\n    local: true\n    meta: {cidr: 127.0.0.0/8}\n" + ctx;
    write_config(extra_config);
  }

  void write_config(const std::string& extra_config) {
    write_file(home() / ".zandrel" / "zandrelctl.yaml", config_ + extra_config);
  }

  const Simulator& sim() const { return sim_; }
  fs::path home() const { return dir_.path() / "home"; }
  const TempDir& dir() const { return dir_; }

  // The binary with this HOME, polling pauses shortened a hundredfold.
  RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) const {
    return run_zandrel(home(), args, with_defaults(std::move(opts)));
  }
  // The same run in process.
  RunResult run_in_process(const std::vector<std::string>& args, RunOptions opts = {}) const {
    return run_zandrel_in_process(home(), args, with_defaults(std::move(opts)));
  }

  // Authenticated GET of the realm, parsed.
  nlohmann::ordered_json get(const std::string& target) const {
    auto r = sim_.get(target, Simulator::bearer(sim_.login("admin", "admin")));
    return r.json();
  }

private:
  RunOptions with_defaults(RunOptions opts) const {
    opts.env.emplace("ZANDREL_PAUSE_SCALE", "0.01");
    if (opts.cwd.empty()) opts.cwd = dir_.path();
    return opts;
  }
  std::string seed_path() {
    write_file(dir_ / "seed.yaml", "users: [{username: admin, password: admin}]\n");
    return (dir_ / "seed.yaml").string();
  }

  TempDir dir_;
  Simulator sim_;
  std::string config_;
};

}  // namespace testing_support
