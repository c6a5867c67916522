// A dry run in the platform client: requests that change something are
// printed (secrets masked) and answered with an empty object, a read after
// one ends the run, and below the clients nothing that changes state leaves
// the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "clients/collection_client.hpp"
#include "clients/collections.hpp"
#include "output/dry_run.hpp"
#include "sim_client.hpp"

using namespace zandrel;
using testing_support::Simulator;

namespace {

std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The API requests the simulator saw, as "METHOD path".
std::vector<std::string> calls(const Simulator& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.requests())
    if (r["path"] != "/v1/iam/clients/default/actions/get_token/invoke")
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

// A simulator with the user admin/admin.
struct Realm {
  testing_support::TempDir dir;
  std::unique_ptr<Simulator> sim;
  Realm() {
    testing_support::write_file(dir.path() / "seed.yaml", "users: [{username: admin, password: admin}]\n");
    sim = std::make_unique<Simulator>(std::vector<std::string>{"--seed", (dir.path() / "seed.yaml").string()});
  }
};

}  // namespace

TEST(DryRunClient, ChangesArePrintedAndAReadAfterThemEndsTheRun) {
  Realm realm;
  const Simulator& sim = *realm.sim;
  auto client = testing_support::simulator_client(sim, "admin", "admin");
  std::FILE* out = std::tmpfile();
  Io io = Io::plain(stdin, out, stderr);
  auto dry = std::make_shared<DryRun>(io);
  client->set_dry_run(dry);
  sim.reset();

  // Reads before any change are sent.
  EXPECT_NO_THROW(client->filter(USER_COLLECTION));
  EXPECT_FALSE(dry->acted());
  EXPECT_EQ(client->create(USER_COLLECTION, Json{{"username", "bob"}, {"password", "hunter2"}}), Json::object());
  EXPECT_EQ(client->do_action(USER_COLLECTION, "reset_password", "u1", true, Json{{"new_password", "p"}}),
            Json::object());
  client->remove(USER_COLLECTION, "u2");
  EXPECT_TRUE(dry->acted());
  EXPECT_THROW(client->get(USER_COLLECTION, "u1"), DryRunEnd);
  EXPECT_EQ(calls(sim), std::vector<std::string>{"GET /v1/iam/users/"});

  // The command's own output after the first change is muted.
  std::fputs("muted\n", io.out);
  std::string text = read_all(out);
  EXPECT_EQ(text, "POST " + sim.url() + "/v1/iam/users/\n{\n  \"username\": \"bob\",\n  \"password\": \"***\"\n}\n" +
                      "POST " + sim.url() + "/v1/iam/users/u1/actions/reset_password/invoke\n{\n  \"new_password\": \"***\"\n}\n" +
                      "DELETE " + sim.url() + "/v1/iam/users/u2\n");
  dry.reset();
  client.reset();
  EXPECT_EQ(io.out, out);  // given back when the run ends
  std::fclose(out);
}

TEST(DryRunClient, TheGuardStopsChangesThatBypassTheClient) {
  Realm realm;
  const Simulator& sim = *realm.sim;
  HttpClient http;
  set_dry_run_guard(true);
  EXPECT_THROW(http.post(sim.url() + "/v1/iam/users/", {.json = Json{{"username", "x"}}}), ZandrelException);
  EXPECT_THROW(http.request("PUT", sim.url() + "/v1/iam/users/x"), ZandrelException);
  // Reads and token requests still go out.
  EXPECT_NO_THROW(http.get(sim.url() + "/__sim/stats"));
  auto token = http.send("POST", sim.url() + "/v1/iam/clients/default/actions/get_token/invoke",
                         {.form = Json{{"grant_type", "password"}, {"username", "admin"}, {"password", "admin"}},
                          .changes_nothing = true});
  set_dry_run_guard(false);
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(calls(sim), std::vector<std::string>{});
}
