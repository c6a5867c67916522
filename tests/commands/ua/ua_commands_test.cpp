// The universal-agent views against the realm simulator, in process; the
// first listing runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/ua/agents/:
    - {uuid: b2000000-0000-4000-8000-000000000001, name: agent-1, node: /v1/compute/nodes/n1,
       capabilities: {config: true}, facts: {os: linux}, status: ACTIVE}
  /v1/ua/target_resources/:
    - {uuid: b3000000-0000-4000-8000-000000000001, kind: config, res_uuid: r1, hash: h, full_hash: fh,
       status: NEW, node: null}
)";

class UaTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

TEST_F(UaTest, ReadOnlyViews) {
  auto agents = admin_binary({"ua", "a", "list", "-o", "json"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  auto rows = json::parse(agents.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["facts"], "{'os': 'linux'}");
  EXPECT_EQ(admin({"ua", "agents", "show", "agent-1"}).status, 0);

  // A missing or null node or agent is an empty cell.
  auto targets = admin({"ua", "t", "l", "-o", "json"});
  ASSERT_EQ(targets.status, 0) << targets.err;
  auto t = json::parse(targets.out);
  EXPECT_EQ(t[0]["node"], "");
  EXPECT_EQ(t[0]["agent"], "");
  EXPECT_EQ(json::parse(admin({"ua", "r", "list", "-o", "json"}).out), json::array());

  // Nothing here changes the agents.
  EXPECT_EQ(admin({"ua", "agents", "delete", "agent-1", "-y"}).status, 2);
}

}  // namespace
