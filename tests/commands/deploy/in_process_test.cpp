// `deploy` in process: it reads repositories and realms from the same
// configuration file as the rest of the run.
#include <gtest/gtest.h>

#include "build_output.hpp"
#include "fake_platform.hpp"

namespace {

using namespace testing_support;

class DeployConfiguration : public ::testing::Test {
protected:
  void SetUp() override { repo_testing::make_build_output(out, {{"core", "1.0.0"}}); }
  FakePlatform<> p;
  fs::path out = p.dir / "output";
  fs::path fsrepo = p.dir / "fsrepo";
};

TEST_F(DeployConfiguration, RepositoriesComeFromTheRunsConfiguration) {
  write_file(p.cfg, "repositories:\n  disk: {driver: fs, path: " + fsrepo.string() + "}\n");
  TestIo io;
  EXPECT_EQ(p.run({"deploy", "-e", out.string(), "-t", "disk"}, io), 1);
  // Found and pushed to, then refused: a file system is no HTTP address.
  EXPECT_TRUE(contains(io.err(), "Push target 'disk' isn't network-reachable")) << io.out() << io.err();
  EXPECT_TRUE(fs::exists(fsrepo / "zandrel-elements/core/1.0.0/inventory.json"));
}

}  // namespace
