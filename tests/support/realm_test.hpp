// A test suite against one realm simulator: started once per suite with the
// suite's seed, returned to that state before every test; each test gets a
// fresh home folder and runs `zandrel` as the seeded admin, in process
// (`admin`) or through the binary (`admin_binary`, for end-to-end runs).
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "simulator.hpp"

namespace testing_support {

class RealmTest : public ::testing::Test {
protected:
  using json = nlohmann::ordered_json;
  static inline const std::string kTokenPath = "/v1/iam/clients/default/actions/get_token/invoke";

  // Call from SetUpTestSuite; the seed should hold the user admin/s3cret.
  static void start_realm(const std::string& seed) {
    dir_ = new TempDir();
    write_file(dir_->path() / "seed.yaml", seed);
    sim_ = new Simulator({"--seed", (dir_->path() / "seed.yaml").string()});
  }
  static void stop_realm() {
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { sim().reset(true); }
  static const Simulator& sim() { return *sim_; }

  // zandrel as the admin, against the simulator; `env` adds variables.
  RunResult admin(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                  std::map<std::string, std::string> env = {}) const {
    if (admin_through_binary) return admin_binary(std::move(args), std::move(input), std::move(env));
    return run_zandrel_in_process(home.path(), as_admin(std::move(args)), options(std::move(input), std::move(env)));
  }
  RunResult admin_binary(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                         std::map<std::string, std::string> env = {}) const {
    return run_zandrel(home.path(), as_admin(std::move(args)), options(std::move(input), std::move(env)));
  }

  // Logged requests other than token requests, oldest first.
  static json api_requests() {
    json out = json::array();
    for (const auto& r : sim_->requests())
      if (r["path"] != kTokenPath) out.push_back(r);
    return out;
  }
  // "METHOD path" of each API request.
  static std::vector<std::string> api_calls() {
    std::vector<std::string> out;
    for (const auto& r : api_requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  // The JSON body of the last request with that method and path.
  static json last_body(const std::string& method, const std::string& path) {
    json found;
    for (const auto& r : sim_->requests())
      if (r["method"] == method && r["path"] == path) found = r["body"];
    return found;
  }
  static std::vector<std::string> keys(const json& obj) {
    std::vector<std::string> k;
    for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
    return k;
  }
  // A stored record as the service answers it.
  static json stored(const std::string& collection, const std::string& uuid) {
    auto token = sim_->login("admin", "s3cret");
    return sim_->get(collection + uuid, Simulator::bearer(token)).json();
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  TempDir home;
  // Set by suites whose commands do not yet take every stream and client
  // from their invocation.
  bool admin_through_binary = false;

private:
  std::vector<std::string> as_admin(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-e", sim().url(), "-u", "admin", "-p", "s3cret"});
    return args;
  }
  static RunOptions options(std::optional<std::string> input, std::map<std::string, std::string> env) {
    RunOptions o;
    o.input = std::move(input);
    o.env = std::move(env);
    o.timeout_seconds = 30;
    return o;
  }

  static inline Simulator* sim_ = nullptr;
  static inline TempDir* dir_ = nullptr;
};

}  // namespace testing_support
