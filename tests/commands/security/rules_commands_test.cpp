// The security-rule commands against the realm simulator, in process; the
// first addition runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

const std::string kRules = "/v1/security/rules/";

const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
)";

class RulesTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

// The first addition runs the real binary, and the later steps run in process against the same
// realm.
TEST_F(RulesTest, AddBuildsConditionAndActionFromPairs) {
  // Repeated key=value pairs are merged into one object each for condition and action. "403"
  // becomes the number 403 while "POST" stays a string, and `-o or` is sent as OR.
  auto r = admin_binary({"rules", "add", "--condition", "method=POST", "--condition", "kind=uri_regex", "--action",
                  "kind=deny", "--action", "code=403", "-o", "or"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kRules);
  // The keys come in this order, and name is sent as null when no name was given.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "name", "description", "action", "condition", "operator"}));
  EXPECT_TRUE(body["name"].is_null());
  EXPECT_EQ(body["condition"], (json{{"method", "POST"}, {"kind", "uri_regex"}}));
  EXPECT_EQ(body["action"], (json{{"kind", "deny"}, {"code", 403}}));
  EXPECT_EQ(body["operator"], "OR");
  std::string uuid = body["uuid"];
  EXPECT_TRUE(has(r.out, "rule " + uuid + " created")) << r.out;

  // Without options: no operator, no project; both only when given.
  ASSERT_EQ(admin({"rules", "a", "-n", "plain", "-p", "c0000000-0000-4000-8000-000000000001"}).status, 0);
  body = last_body("POST", kRules);
  EXPECT_FALSE(body.contains("operator"));
  EXPECT_EQ(body["project_id"], "c0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(body["condition"], json::object());

  // A rule is deleted by name, and -y skips the confirmation.
  auto del = admin({"rules", "delete", "plain", "-y"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(has(del.out, "rule plain deleted"));

  sim().reset();
  // The pair has no `=`, so parsing fails with usage status 2. The reset just before shows that no
  // request reached the API.
  auto bad = admin({"rules", "add", "--condition", "method"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(has(bad.err, "Invalid variable format: 'method'. Expected 'key=value'.")) << bad.err;
  EXPECT_EQ(api_requests().size(), 0u);
}

}  // namespace
