// The realm simulator as the tests of the commands will use it: started as a
// process, spoken to over HTTP.
#include <gtest/gtest.h>

#include "simulator.hpp"

#include <memory>

using namespace testing_support;
using json = nlohmann::ordered_json;

namespace {

const std::string kAdmin = "a0000000-0000-4000-8000-000000000001";
const std::string kOtpUser = "a0000000-0000-4000-8000-000000000002";
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kOrg = "d0000000-0000-4000-8000-000000000001";
const std::string kTokenPath = "/v1/iam/clients/default/actions/get_token/invoke";

const char* kSeed = R"(
users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret,
     email: admin@example.org, permissions: [realm.admin]}
  - {uuid: a0000000-0000-4000-8000-000000000002, username: otp, password: 1234, otp_codes: ["424242"]}
records:
  /v1/iam/organizations/:
    - {uuid: d0000000-0000-4000-8000-000000000001, name: acme}
  /v1/iam/projects/:
    - {uuid: c0000000-0000-4000-8000-000000000001, name: demo,
       organization: /v1/iam/organizations/d0000000-0000-4000-8000-000000000001}
  /v1/iam/roles/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: reader}
    - {uuid: e0000000-0000-4000-8000-000000000002, name: dns}
  /v1/iam/permissions/:
    - {uuid: f0000000-0000-4000-8000-000000000001, name: iam.users.read}
    - {uuid: f0000000-0000-4000-8000-000000000002, name: dns.domains.read}
  /v1/iam/permission_bindings/:
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000001,
       permission: /v1/iam/permissions/f0000000-0000-4000-8000-000000000001}
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000002,
       permission: /v1/iam/permissions/f0000000-0000-4000-8000-000000000002}
  /v1/iam/role_bindings/:
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000001, user: /v1/iam/users/a0000000-0000-4000-8000-000000000001}
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000002, user: /v1/iam/users/a0000000-0000-4000-8000-000000000001,
       project: /v1/iam/projects/c0000000-0000-4000-8000-000000000001}
)";

// Lowercases a copy one byte at a time. The cast to unsigned char keeps std::tolower defined for
// bytes above 127. It lets an error description be searched without depending on its
// capitalisation.
std::string to_lower_copy(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The fixture gives each test a fresh simulator fed with kSeed and logged in as admin. It keeps
// the bearer token so that call() can send authorised requests without repeating the login.
class SimulatorTest : public ::testing::Test {
protected:
  void SetUp() override { start({}); }
  // Restarts the simulator with extra command-line flags. Tests that need flags other than the
  // defaults call this again after SetUp has already started one.
  void start(std::vector<std::string> extra) {
    // Resetting the pointer first destroys the previous Simulator object before the seed file is
    // rewritten and a new one is constructed.
    sim = nullptr;
    write_file(dir / "seed.yaml", kSeed);
    // Putting the seed option at the front gives, for {"--access-ttl", "5"}, the arguments --seed
    // <dir>/seed.yaml --access-ttl 5.
    extra.insert(extra.begin(), {"--seed", (dir / "seed.yaml").string()});
    sim = std::make_unique<Simulator>(extra);
    // login throws std::runtime_error on refused credentials, as the bob case below shows, so a
    // broken seed fails the fixture here.
    token = sim->login("admin", "s3cret");
  }
  // Every request sent this way carries the token from the latest start() or explicit relogin.
  // After reset(true) the token must be renewed.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return sim->request(method, target, body, Simulator::bearer(token));
  }

  TempDir dir;
  std::unique_ptr<Simulator> sim;
  std::string token;
};

// Covers both password grant forms, refresh-token rotation and a table of refused forms with their
// status codes and error names.
TEST_F(SimulatorTest, PasswordLoginAndRefreshGrants) {
  // The form exactly as the client sends it, lifetimes as decimal texts.
  auto r = sim->token_request("password=s3cret&scope=&ttl=900.0&refresh_ttl=86400&username=admin&grant_type=password");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = r.json();
  EXPECT_EQ(answer["expires_in"], 900.0);
  EXPECT_FALSE(answer["access_token"].get<std::string>().empty());

  // In the login+password grant the form is URL-encoded: %2B is '+' and %40 is '@'. The admin is
  // therefore found by email rather than by username.
  EXPECT_EQ(sim->token_request("grant_type=login%2Bpassword&login=admin%40example.org&password=s3cret").status, 200);

  auto refreshed = sim->token_request("grant_type=refresh_token&refresh_token=" + answer["refresh_token"].get<std::string>());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json()["expires_in"], 900.0);  // the lifetime asked for at login carries over
  // The access token issued by the refresh is accepted by a protected collection.
  EXPECT_EQ(sim->get("/v1/iam/users/", Simulator::bearer(refreshed.json()["access_token"])).status, 200);
  // A refresh token is good for one use.
  auto again = sim->token_request("grant_type=refresh_token&refresh_token=" + answer["refresh_token"].get<std::string>());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "invalid_grant");

  // In the table, a missing username gives 400 invalid_request, but a missing password gives 401
  // invalid_grant, like a wrong password or an unknown user. A scope naming an unknown project
  // gives invalid_scope, and a non-numeric ttl gives invalid_request.
  struct Case {
    std::string form;
    int status;
    std::string error;
  } cases[] = {
      {"grant_type=password&username=admin&password=wrong", 401, "invalid_grant"},
      {"grant_type=password&username=nobody&password=s3cret", 401, "invalid_grant"},
      {"grant_type=password&username=admin", 401, "invalid_grant"},
      {"grant_type=password&password=s3cret", 400, "invalid_request"},
      {"grant_type=magic&username=admin&password=s3cret", 400, "unsupported_grant_type"},
      {"grant_type=password&username=admin&password=s3cret&scope=project:c0000000-0000-4000-8000-0000000000ff", 400,
       "invalid_scope"},
      {"grant_type=password&username=admin&password=s3cret&ttl=soon", 400, "invalid_request"},
      {"grant_type=refresh_token&refresh_token=unknown", 400, "invalid_grant"},
  };
  // Each form is streamed into the failure message so that a failing row can be identified.
  for (const auto& c : cases) {
    auto res = sim->token_request(c.form);
    EXPECT_EQ(res.status, c.status) << c.form;
    EXPECT_EQ(res.json()["error"], c.error) << c.form;
  }
}

// The seeded otp user has a password and one fixed code. Without the X-OTP header the reply is 401
// invalid_client, with a description mentioning OTP. A wrong code is also 401, and the seeded code
// is accepted.
TEST_F(SimulatorTest, OtpIsDemandedAndCheckedThroughTheHeader) {
  const std::string form = "grant_type=password&username=otp&password=1234";
  auto demand = sim->token_request(form);
  ASSERT_EQ(demand.status, 401);
  EXPECT_EQ(demand.json()["error"], "invalid_client");
  EXPECT_NE(to_lower_copy(demand.json()["error_description"]).find("otp"), std::string::npos);
  EXPECT_EQ(sim->token_request(form, {{"X-OTP", "000000"}}).status, 401);
  EXPECT_EQ(sim->token_request(form, {{"X-OTP", "424242"}}).status, 200);
  // A wrong password is refused as such, without revealing the OTP demand.
  auto wrong = sim->token_request("grant_type=password&username=otp&password=nope");
  EXPECT_EQ(wrong.json()["error"], "invalid_grant");
}

TEST_F(SimulatorTest, TwoFactorEnrolmentWithTimeBasedCodes) {
  // RFC 6238 reference secret at T=59 s: 94287082, of which an app shows the last six digits.
  EXPECT_EQ(sim->get("/__sim/otp?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&at=59").json()["code"], "287082");

  // The OTP actions are invoked on the admin's own record, with the token held by the fixture.
  const std::string user = "/v1/iam/users/" + kAdmin + "/actions/";
  // enable_otp checks the account password and answers 400 on a mismatch.
  EXPECT_EQ(call("POST", user + "enable_otp/invoke", R"({"password": "wrong"})").status, 400);
  auto enabled = call("POST", user + "enable_otp/invoke", R"({"password": "s3cret"})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // rfind with position 0 can only match at the start, so this is a prefix test on the
  // provisioning URI.
  EXPECT_EQ(enabled.json()["otp_uri"].get<std::string>().rfind("otpauth://totp/", 0), 0u);
  // Not active until confirmed with a code.
  EXPECT_EQ(sim->token_request("grant_type=password&username=admin&password=s3cret").status, 200);
  EXPECT_EQ(call("POST", user + "activate_otp/invoke", R"({"code": "x"})").status, 400);
  // The simulator is asked for a valid code for the admin's enrolled secret, so the test never
  // computes TOTP itself. A code of "x" was refused just above.
  auto code = sim->get("/__sim/otp?username=admin").json()["code"].get<std::string>();
  ASSERT_EQ(call("POST", user + "activate_otp/invoke", json{{"code", code}}.dump()).status, 200);
  // Once activated, a password-only login is refused with 401, the same status the otp user got.
  EXPECT_EQ(sim->token_request("grant_type=password&username=admin&password=s3cret").status, 401);
  // A new code is fetched for the login instead of reusing the one spent on activation.
  code = sim->get("/__sim/otp?username=admin").json()["code"].get<std::string>();
  EXPECT_EQ(sim->token_request("grant_type=password&username=admin&password=s3cret", {{"X-OTP", code}}).status, 200);

  // disable_otp also requires the password. Afterwards a plain password login succeeds again.
  ASSERT_EQ(call("POST", user + "disable_otp/invoke", R"({"password": "s3cret"})").status, 200);
  EXPECT_EQ(sim->token_request("grant_type=password&username=admin&password=s3cret").status, 200);
}

TEST_F(SimulatorTest, ExpiredTokensAreRefusedTheWayClientsExpect) {
  ASSERT_EQ(call("GET", "/v1/iam/users/").status, 200);
  auto login = sim->token_request("grant_type=password&username=admin&password=s3cret").json();

  // The control endpoint expires access tokens only, answering 204. The refresh token from the
  // login above stays usable.
  ASSERT_EQ(sim->request("POST", "/__sim/expire?tokens=access").status, 204);
  auto refused = call("GET", "/v1/iam/users/");
  EXPECT_EQ(refused.status, 401);
  // The exact description text is asserted, not just the status.
  EXPECT_EQ(refused.json()["error_description"], "Token has expired");
  auto refreshed = sim->token_request("grant_type=refresh_token&refresh_token=" + login["refresh_token"].get<std::string>());
  ASSERT_EQ(refreshed.status, 200);
  auto fresh = refreshed.json();

  // Expiring refresh tokens leaves the newly issued access token working. Redeeming its refresh
  // token then fails with 400 invalid_grant and a description that mentions expiry.
  ASSERT_EQ(sim->request("POST", "/__sim/expire?tokens=refresh").status, 204);
  EXPECT_EQ(sim->get("/v1/iam/users/", Simulator::bearer(fresh["access_token"])).status, 200);
  auto expired = sim->token_request("grant_type=refresh_token&refresh_token=" + fresh["refresh_token"].get<std::string>());
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(expired.json()["error"], "invalid_grant");
  EXPECT_NE(expired.json()["error_description"].get<std::string>().find("expire"), std::string::npos);
}

TEST_F(SimulatorTest, LifetimesSetOnTheSimulatorWinOverTheClientsWish) {
  // Lifetimes from the command line override the ttl and refresh_ttl asked for in the form: 14400
  // becomes 5 and 86400 becomes 7.
  start({"--access-ttl", "5", "--refresh-ttl", "7"});
  auto r = sim->token_request("grant_type=password&username=admin&password=s3cret&ttl=14400&refresh_ttl=86400").json();
  EXPECT_EQ(r["expires_in"], 5.0);
  EXPECT_EQ(r["refresh_expires_in"], 7.0);
  // Setting access_ttl to null clears that override, and the reply echoes the resulting setting.
  // The client's ttl=60 is then honoured.
  auto set = sim->request("POST", "/__sim/settings", R"({"access_ttl": null})");
  EXPECT_EQ(set.json()["access_ttl"], nullptr);
  r = sim->token_request("grant_type=password&username=admin&password=s3cret&ttl=60").json();
  EXPECT_EQ(r["expires_in"], 60.0);
}

TEST_F(SimulatorTest, BearerTokenIsRequiredOnEveryCollection) {
  // The adjacent string literals concatenate into one single-record path. Each path is refused
  // both without a token and with an unknown one.
  for (const char* path : {"/v1/iam/users/", "/v1/dns/domains/", "/v1/iam/users/" "a0000000-0000-4000-8000-000000000001",
                           "/v1/iam/clients/default/actions/me"}) {
    EXPECT_EQ(sim->get(path).status, 401) << path;
    EXPECT_EQ(sim->get(path, Simulator::bearer("forged")).status, 401) << path;
  }
  // An unknown path answers 404 even without a token, and the root answers 200 without one.
  EXPECT_EQ(sim->get("/v1/nothing/here/").status, 404);
  EXPECT_EQ(sim->get("/").status, 200);  // the API root answers readiness probes
}

TEST_F(SimulatorTest, RecordsAreCreatedListedFilteredUpdatedAndDeleted) {
  const std::string c = "/v1/iam/roles/";
  // A created record comes back with a generated uuid and status ACTIVE.
  auto made = call("POST", c, R"({"name": "ops", "description": "", "project_id": null, "enabled": true})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto ops = made.json();
  const std::string uuid = ops["uuid"];
  EXPECT_EQ(ops["status"], "ACTIVE");
  // A uuid supplied by the client is accepted.
  EXPECT_EQ(call("POST", c, R"({"uuid": "e0000000-0000-4000-8000-000000000099", "name": "audit"})").status, 201);

  // A repeated name or repeated uuid conflicts with 409. A body that is not JSON, or is JSON but
  // not an object, is 400.
  EXPECT_EQ(call("POST", c, R"({"name": "ops"})").status, 409);
  EXPECT_EQ(call("POST", c, json{{"uuid", uuid}, {"name", "other"}}.dump()).status, 409);
  EXPECT_EQ(call("POST", c, "not json").status, 400);
  EXPECT_EQ(call("POST", c, "[1]").status, 400);

  // Two seeded roles plus ops and audit make four.
  EXPECT_EQ(call("GET", c).json().size(), 4u);
  // Filter values use Python-style literals, so True matches boolean true and None matches null. A
  // repeated key matches any of its values, and an unknown field matches nothing. Results come
  // back with ops before audit, the order they were created in.
  struct Filter {
    std::string query;
    std::vector<std::string> names;
  } filters[] = {
      {"name=ops", {"ops"}},
      {"enabled=True", {"ops"}},
      {"name=ops&name=audit", {"ops", "audit"}},
      {"uuid=" + uuid, {"ops"}},
      {"project_id=None", {"ops"}},
      {"colour=red", {}},
  };
  for (const auto& f : filters) {
    std::vector<std::string> names;
    for (auto& r : call("GET", c + "?" + f.query).json()) names.push_back(r["name"]);
    EXPECT_EQ(names, f.names) << f.query;
  }
  // Repeated fields parameters project each record down to just those keys.
  auto projected = call("GET", c + "?name=ops&fields=name&fields=status").json();
  EXPECT_EQ(projected, json::parse(R"([{"name": "ops", "status": "ACTIVE"}])"));

  EXPECT_EQ(call("GET", c + uuid).json()["name"], "ops");
  EXPECT_EQ(call("GET", c + "e0000000-0000-4000-8000-0000000000aa").status, 404);

  // PUT merges into the stored record rather than replacing it, like PATCH.
  auto put = call("PUT", c + uuid, R"({"description": "on call"})");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json()["description"], "on call");
  EXPECT_EQ(put.json()["name"], "ops");  // fields left out keep their values
  EXPECT_EQ(call("PATCH", c + uuid, R"({"name": "operators"})").json()["name"], "operators");
  // Renaming to a name another record holds is a 409, as on creation.
  EXPECT_EQ(call("PUT", c + uuid, R"({"name": "audit"})").status, 409);
  EXPECT_EQ(call("PUT", c + "e0000000-0000-4000-8000-0000000000aa", "{}").status, 404);

  // A second DELETE of the same record is 404, not 204.
  EXPECT_EQ(call("DELETE", c + uuid).status, 204);
  EXPECT_EQ(call("GET", c + uuid).status, 404);
  EXPECT_EQ(call("DELETE", c + uuid).status, 404);
}

TEST_F(SimulatorTest, NestedCollectionsLiveUnderTheirParent) {
  const std::string members = "/v1/iam/organizations/" + kOrg + "/members/";
  // The organization reference is filled in from the parent path, not from the body.
  auto m = call("POST", members, json{{"user", "/v1/iam/users/" + kAdmin}, {"role", "OWNER"}}.dump());
  ASSERT_EQ(m.status, 201) << m.body;
  EXPECT_EQ(m.json()["organization"], "/v1/iam/organizations/" + kOrg);
  // A second membership for the same user is refused with 409, even without a role.
  EXPECT_EQ(call("POST", members, json{{"user", "/v1/iam/users/" + kAdmin}}.dump()).status, 409);
  // References are checked: a bare UUID or an unknown record is a bad request.
  EXPECT_EQ(call("POST", members, json{{"user", kOtpUser}}.dump()).status, 400);
  EXPECT_EQ(call("POST", members, json{{"user", "/v1/iam/users/a0000000-0000-4000-8000-0000000000ff"}}.dump()).status, 400);

  // Filters on a reference match the bare UUID.
  EXPECT_EQ(call("GET", members + "?user=" + kAdmin).json().size(), 1u);
  EXPECT_EQ(call("GET", members + "?user=" + kOtpUser).json().size(), 0u);
  // Reference filtering by bare UUID also works on seeded records, such as the demo project's
  // organization.
  EXPECT_EQ(call("GET", "/v1/iam/projects/?organization=" + kOrg).json().size(), 1u);

  // A parent that does not exist makes its nested collection 404 for both reading and writing.
  auto other = "/v1/iam/organizations/d0000000-0000-4000-8000-0000000000ff/members/";
  EXPECT_EQ(call("GET", other).status, 404);
  EXPECT_EQ(call("POST", other, "{}").status, 404);

  // Deleting the parent makes its nested collection disappear with it.
  ASSERT_EQ(call("DELETE", "/v1/iam/organizations/" + kOrg).status, 204);
  EXPECT_EQ(call("GET", members).status, 404);
}

TEST_F(SimulatorTest, MeAndIntrospectDescribeTheTokenHolder) {
  // me returns the token holder's user record with password and permissions left out.
  auto me = call("GET", "/v1/iam/clients/default/actions/me").json();
  EXPECT_EQ(me["user"]["uuid"], kAdmin);
  EXPECT_FALSE(me["user"].contains("password"));
  EXPECT_FALSE(me["user"].contains("permissions"));

  auto intro = call("GET", "/v1/iam/clients/default/actions/introspect").json();
  EXPECT_EQ(intro["project_id"], nullptr);
  // Unscoped, the admin gets realm.admin from the user record plus iam.users.read through the
  // unbound reader role. Both expected lists are in alphabetical order.
  EXPECT_EQ(intro["permissions"], json::parse(R"(["iam.users.read", "realm.admin"])"));
  // The project-bound role binding counts only in that project's scope.
  auto scoped = sim->login("admin", "s3cret", "project:" + kProject);
  intro = sim->get("/v1/iam/clients/default/actions/introspect", Simulator::bearer(scoped)).json();
  EXPECT_EQ(intro["project_id"], kProject);
  EXPECT_EQ(intro["permissions"], json::parse(R"(["dns.domains.read", "iam.users.read", "realm.admin"])"));

  // An unknown client id is 404. me is a GET-only action, so POSTing its invoke path is 405.
  EXPECT_EQ(call("GET", "/v1/iam/clients/c0000000-0000-4000-8000-0000000000ff/actions/me").status, 404);
  EXPECT_EQ(call("POST", "/v1/iam/clients/default/actions/me/invoke", "{}").status, 405);
}

TEST_F(SimulatorTest, UserActionsAndHiddenFields) {
  const std::string users = "/v1/iam/users/";
  // password and confirmation_code are accepted on creation but never returned in the reply.
  auto made = call("POST", users, R"({"uuid": "a0000000-0000-4000-8000-000000000003", "username": "bob", "password": "old",
                                      "description": "", "email": "bob@example.org", "email_verified": false,
                                      "otp_enabled": false, "confirmation_code": "C0DE"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_FALSE(made.json().contains("password"));
  EXPECT_FALSE(made.json().contains("confirmation_code"));
  // A duplicate username conflicts, and a user without a username is a bad request.
  EXPECT_EQ(call("POST", users, R"({"username": "bob"})").status, 409);
  EXPECT_EQ(call("POST", users, R"({"email": "x@example.org"})").status, 400);
  EXPECT_EQ(call("GET", users + "?name=bob").json().size(), 1u);  // `name` finds users by username
  // The hidden password cannot be probed through a filter either.
  EXPECT_EQ(call("GET", users + "?password=old").json().size(), 0u);
  sim->login("bob", "old");

  const std::string act = users + "a0000000-0000-4000-8000-000000000003/actions/";
  // change_password needs the right old password. reset_password needs the confirmation code
  // stored on the record. After both, only n2 logs in.
  EXPECT_EQ(call("POST", act + "change_password/invoke", R"({"old_password": "bad", "new_password": "n1"})").status, 400);
  EXPECT_EQ(call("POST", act + "change_password/invoke", R"({"old_password": "old", "new_password": "n1"})").status, 200);
  EXPECT_EQ(call("POST", act + "reset_password/invoke", R"({"new_password": "n2", "code": "nope"})").status, 400);
  EXPECT_EQ(call("POST", act + "reset_password/invoke", R"({"new_password": "n2", "code": "C0DE"})").status, 200);
  EXPECT_THROW(sim->login("bob", "n1"), std::runtime_error);
  sim->login("bob", "n2");

  // confirm_email answers with the updated record.
  EXPECT_EQ(call("POST", act + "confirm_email/invoke", "{}").json()["email_verified"], true);
  // An unknown action name and an unknown user are both 404.
  EXPECT_EQ(call("POST", act + "fly/invoke", "{}").status, 404);
  EXPECT_EQ(call("POST", users + "a0000000-0000-4000-8000-0000000000ff/actions/force_confirm_email/invoke", "{}").status, 404);
}

TEST_F(SimulatorTest, RequestLogCountersAndReset) {
  // Clearing the log and counters first leaves exactly the three requests below to be checked.
  sim->reset();
  call("GET", "/v1/iam/roles/?name=reader&tag=a&tag=b");
  sim->token_request("grant_type=password&username=otp&password=1234", {{"X-OTP", "424242"}});
  call("POST", "/v1/iam/roles/", R"({"name": "extra"})");

  auto log = sim->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/v1/iam/roles/");
  // The logged query maps each key to an array of its values, keeping repeats in order.
  EXPECT_EQ(log[0]["query"], json::parse(R"({"name": ["reader"], "tag": ["a", "b"]})"));
  EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer " + token);
  EXPECT_EQ(log[0]["status"], 200);
  // The token request carries no Authorization header; the X-OTP header is logged as sent.
  EXPECT_FALSE(log[1]["headers"].contains("Authorization"));
  EXPECT_EQ(log[1]["headers"]["X-OTP"], "424242");
  // A form body is logged as a JSON object of its fields.
  EXPECT_EQ(log[1]["body"], json::parse(R"({"grant_type": "password", "username": "otp", "password": "1234"})"));
  EXPECT_EQ(log[2]["body"], json::parse(R"({"name": "extra"})"));
  EXPECT_EQ(log[2]["status"], 201);

  auto stats = sim->stats();
  EXPECT_EQ(stats["requests"], 3);
  EXPECT_EQ(stats["token_requests"], 1);
  // Per-grant counters use the key grant: followed by the grant_type value.
  EXPECT_EQ(stats["grant:password"], 1);

  // Without an argument reset clears only the log and counters, so the role created above
  // survives. reset(true) drops the state, including issued tokens and that role. Admin can still
  // log in, so the seeded users remain.
  sim->reset();
  EXPECT_EQ(sim->requests().size(), 0u);
  EXPECT_EQ(sim->stats()["token_requests"], 0);
  EXPECT_EQ(call("GET", "/v1/iam/roles/?name=extra").json().size(), 1u);  // records stay
  sim->reset(true);
  EXPECT_EQ(call("GET", "/v1/iam/roles/").status, 401);  // tokens are gone with the state
  token = sim->login("admin", "s3cret");
  EXPECT_EQ(call("GET", "/v1/iam/roles/?name=extra").json().size(), 0u);
}

TEST_F(SimulatorTest, SeedingAtRunTimeAndUnknownCollections) {
  // The collections key declares a collection the simulator does not otherwise know. Nested
  // records under a seeded domain get their parent reference filled in, as with the API.
  sim->seed(R"(
collections: [/v1/extra/things/]
records:
  /v1/extra/things/: [{name: one}, {name: one}]
  /v1/dns/domains/: [{uuid: 90000000-0000-4000-8000-000000000001, name: example.org}]
  /v1/dns/domains/90000000-0000-4000-8000-000000000001/records/: [{name: www, type: A}]
)");
  // Seeds may hold what the API refuses, such as two records of one name.
  EXPECT_EQ(call("GET", "/v1/extra/things/?name=one").json().size(), 2u);
  auto rec = call("GET", "/v1/dns/domains/90000000-0000-4000-8000-000000000001/records/").json();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["domain"], "/v1/dns/domains/90000000-0000-4000-8000-000000000001");
  // Seeding into a collection that is neither known nor declared is refused with 400 by the seed
  // endpoint.
  EXPECT_EQ(sim->request("POST", "/__sim/seed", "records: {/v1/nowhere/: [{}]}").status, 400);
}

}  // namespace
