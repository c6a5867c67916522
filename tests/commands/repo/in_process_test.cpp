// Repository records added, updated and refreshed in process against an
// in-memory platform, with every line on the run's own streams.
#include <gtest/gtest.h>

#include "fake_platform.hpp"

namespace {

using namespace testing_support;
using zandrel::Json;

const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kRepo = "e1000000-0000-4000-8000-000000000001";
const std::string kRepos = "/v1/repo/repositories/";

TEST(RepoInProcess, AddUpdateRefresh) {
  FakePlatform<> p;
  TestIo add;
  ASSERT_EQ(p.run({"repo", "add", "-u", kRepo, "-p", kProject, "-n", "main", "--repo-url", "http://r.example/e/",
                   "--repo-user", "u", "--repo-password", "pw"},
                  add),
            0)
      << add.err();
  Json body = p.last("create", kRepos);
  EXPECT_EQ(body["name"], "main");
  EXPECT_EQ(body["sync_mode"], "lazy");
  EXPECT_EQ(body["driver_spec"]["url"], "http://r.example/e/");
  EXPECT_TRUE(contains(add.out(), "main")) << add.out();

  // Credentials travel only with a URL: a user alone changes nothing of the driver.
  TestIo update;
  ASSERT_EQ(p.run({"repo", "update", kRepo, "--priority", "10", "--repo-user", "other"}, update), 0) << update.err();
  EXPECT_EQ(p.last("update", kRepos), (Json{{"priority", 10}}));

  TestIo refresh;
  ASSERT_EQ(p.run({"repo", "refresh", "main"}, refresh), 0) << refresh.err();
  EXPECT_EQ(refresh.out(), "Repository main was refreshed successfully\n");
  EXPECT_EQ(p.api->requests.back().method, "action");
  EXPECT_EQ(p.api->requests.back().uuid, "refresh " + kRepo);

  TestIo unknown;
  EXPECT_EQ(p.run({"repo", "refresh", "nosuch"}, unknown), 1);
  EXPECT_EQ(unknown.out().find("refreshed"), std::string::npos);
}

}  // namespace
