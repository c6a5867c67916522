// The quota commands against the realm simulator, in process; the first
// addition runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

// These UUIDs match the single seeded limit, so update can address it directly.
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kLimit = "b1000000-0000-4000-8000-000000000001";
const std::string kLimits = "/v1/quota/limits/";

const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/quota/limits/:
    - {uuid: b1000000-0000-4000-8000-000000000001, project_id: c0000000-0000-4000-8000-000000000001,
       resource_name: node, field_name: cores, limit: 16}
)";

class LimitsTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

// Runs the real binary through the "q" and "a" abbreviations. The same commands are reached later
// as "limits".
TEST_F(LimitsTest, AddSendsFieldNameOnlyWhenGiven) {
  auto r = admin_binary({"q", "a", "-p", kProject, "-r", "node", "-l", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kLimits);
  // Without -f the body has no field_name key at all.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "resource_name", "limit"}));
  EXPECT_EQ(body["limit"], 4);
  ASSERT_EQ(admin({"limits", "add", "-p", kProject, "-r", "node", "-f", "ram", "-l", "2048"}).status, 0);
  EXPECT_EQ(last_body("POST", kLimits)["field_name"], "ram");
  // Leaving out -r is a usage error (status 2) that names --resource-name.
  auto missing = admin({"limits", "add", "-p", kProject, "-l", "1"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(has(missing.err, "--resource-name")) << missing.err;
}

TEST_F(LimitsTest, UpdateSendsTheGivenOptionsAndNeedsOne) {
  auto r = admin({"limits", "u", kLimit, "-l", "32"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Update sends only the options given, here the limit alone.
  EXPECT_EQ(last_body("PUT", kLimits + kLimit), (json{{"limit", 32}}));
  EXPECT_EQ(stored(kLimits, kLimit)["limit"], 32);
  EXPECT_TRUE(has(r.out, "32"));

  sim().reset();
  // With no option to change, the command stops with status 2 before any request.
  auto none = admin({"limits", "update", kLimit});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(has(none.err, "At least one option to update must be provided.")) << none.err;
  EXPECT_EQ(api_requests().size(), 0u);
}

TEST_F(LimitsTest, ClearDeletesEveryLimit) {
  // "c" abbreviates clear. -y is passed, and one deletion message is printed per limit. Limits
  // added by earlier tests in this suite are deleted too.
  auto r = admin({"limits", "c", "-y"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "limit " + kLimit + " deleted"));
  auto listed = admin({"q", "l", "-o", "json"});
  // After the clear, the JSON listing is an empty array.
  EXPECT_EQ(json::parse(listed.out), json::array());
}

}  // namespace
