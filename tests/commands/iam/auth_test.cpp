// Logging in: password and login grants, the token
// cache, re-authentication after a 401, OTP codes and expired refresh tokens.
#include "iam_fixture.hpp"

namespace iam_tests {

namespace {

// Reads and parses the whole file, and throws if the file is missing or is not JSON.
json read_json(const fs::path& p) { return json::parse(read_file(p)); }

}  // namespace

TEST_F(IamTest, PasswordLoginSendsTheGrantFormThenTheCall) {
  auto r = admin({"iam", "users", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto listed = json::parse(r.out);
  // kSeed has three users, and the order of the assertions puts admin first.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["username"], "admin");
  EXPECT_EQ(listed[0]["first name"], "Ada");
  // The second seeded user has no first_name, so the column holds an empty string.
  EXPECT_EQ(listed[1]["first name"], "");

  auto tokens = token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  // keys() keeps the order, so this also checks the field order of the form.
  EXPECT_EQ(keys(tokens[0]["body"]),
            (std::vector<std::string>{"password", "scope", "ttl", "refresh_ttl", "username", "grant_type"}));
  EXPECT_EQ(tokens[0]["body"]["grant_type"], "password");
  EXPECT_EQ(tokens[0]["body"]["scope"], "");
  // With no context and no options, the defaults 14400 and 86400 are sent as integer strings.
  EXPECT_EQ(tokens[0]["body"]["ttl"], "14400");
  EXPECT_EQ(tokens[0]["body"]["refresh_ttl"], "86400");
  auto calls = api_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/v1/iam/users/");
  // rfind with position 0 only matches at the start, so this checks that the header begins with
  // "Bearer ".
  EXPECT_EQ(calls[0]["headers"]["Authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
  // Without a realm nothing is cached.
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(IamTest, LoginGrantAndLifetimesFromTheCommandLine) {
  // -l sends the login+password grant, whose body carries "login" in place of "username".
  auto r = z({"-e", sim().url(), "-l", "admin", "-p", "s3cret", "--ttl", "900", "iam", "users", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = token_requests().at(0)["body"];
  EXPECT_EQ(body["grant_type"], "login+password");
  EXPECT_EQ(body["login"], "admin");
  EXPECT_FALSE(body.contains("username"));
  EXPECT_EQ(body["ttl"], "900.0");  // the command line gives a decimal number
}

// Context values keep their form: an integer stays integer, 900.0 stays decimal, and a quoted
// '1800' is sent as 1800. Command-line values become decimals, so "60" becomes "60.0". A ttl of 0
// falls back to both defaults.
TEST_F(IamTest, LifetimesKeepTheKindTheyWereGivenIn) {
  struct Case {
    const char* context;              // settings of the current context
    std::vector<std::string> args;    // extra global options
    const char* ttl;
    const char* refresh_ttl;
  } cases[] = {
      {"ttl: 900, refresh_ttl: 1800", {}, "900", "1800"},
      {"ttl: 900.0, refresh_ttl: '1800'", {}, "900.0", "1800"},
      {"ttl: 900", {"--ttl", "60", "--refresh-ttl", "7.5"}, "60.0", "7.5"},
      {"ttl: 0", {}, "14400", "86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    // Resetting between cases makes token_requests().at(0) the grant of this case.
    sim().reset(true);
    configure(std::string("user: admin, password: s3cret, ") + c.context);
    // Every case uses the cache key r1_admin_, so without this removal a later case would reuse
    // the token cached by the previous case and send no grant.
    fs::remove(cache_path());
    auto args = c.args;
    args.insert(args.end(), {"iam", "users", "list"});
    auto r = z(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto body = token_requests().at(0)["body"];
    EXPECT_EQ(body["ttl"], c.ttl);
    EXPECT_EQ(body["refresh_ttl"], c.refresh_ttl);
  }
}

TEST_F(IamTest, CachedTokenMeansNoTokenRequest) {
  configure("user: admin, password: s3cret");
  ASSERT_EQ(z({"iam", "users", "list"}).status, 0);
  ASSERT_TRUE(fs::exists(cache_path()));
  // Only the owner may read and write the token cache.
  EXPECT_EQ(file_mode(cache_path()), 0600u);
  auto cache = read_json(cache_path());
  // The key joins the realm, the user and the scope with underscores. The scope is empty here and
  // "project:<uuid>" in the next test.
  ASSERT_TRUE(cache.contains("r1_admin_")) << cache.dump();
  EXPECT_TRUE(cache["r1_admin_"]["access_token"].is_string());
  EXPECT_TRUE(cache["r1_admin_"]["refresh_token"].is_string());

  // The cached token still works after reset(), so reset() clears the log and stats but not the
  // issued tokens.
  sim().reset();
  auto r = z({"iam", "roles", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim().stats()["token_requests"], 0);
  EXPECT_EQ(api_requests().size(), 1u);
}

TEST_F(IamTest, CacheKeyCarriesTheProjectScope) {
  configure("user: admin, password: s3cret, project_id: " + kProject);
  ASSERT_EQ(z({"iam", "introspect"}).status, 0);
  auto cache = read_json(cache_path());
  EXPECT_TRUE(cache.contains("r1_admin_project:" + kProject)) << cache.dump();
  EXPECT_EQ(token_requests().at(0)["body"]["scope"], "project:" + kProject);
}

// The token comes straight from the simulator, so -a alone authenticates.
TEST_F(IamTest, AccessTokenOnTheCommandLineBypassesTheCache) {
  std::string token = sim().login("admin", "s3cret");
  configure("user: admin, password: s3cret");
  sim().reset();
  auto r = z({"-a", token, "iam", "users", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sim().stats()["token_requests"], 0);
  // A realm is configured, yet a token given with -a is never written to the cache.
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(IamTest, RejectedTokenIsRefreshedAndTheCallSentTwice) {
  configure("user: admin, password: s3cret");
  ASSERT_EQ(z({"iam", "users", "list"}).status, 0);
  auto before = read_json(cache_path())["r1_admin_"];
  // Only access tokens are expired, so the refresh token in the cache still works.
  sim().request("POST", "/__sim/expire?tokens=access");
  sim().reset();

  auto r = z({"iam", "users", "list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto log = requests();
  // The log holds exactly three entries: the rejected call, the refresh grant and the retried
  // call.
  ASSERT_EQ(log.size(), 3u) << log.dump(1);
  EXPECT_EQ(log[0]["path"], "/v1/iam/users/");
  EXPECT_EQ(log[0]["status"], 401);
  EXPECT_EQ(log[1]["path"], kTokenPath);
  // A refresh grant carries nothing but the grant type and the token.
  EXPECT_EQ(log[1]["body"], (json{{"grant_type", "refresh_token"}, {"refresh_token", before["refresh_token"]}}));
  EXPECT_EQ(log[2]["path"], "/v1/iam/users/");
  EXPECT_EQ(log[2]["status"], 200);
  // The retry carries the new access token, not the one that was rejected.
  EXPECT_NE(log[0]["headers"]["Authorization"], log[2]["headers"]["Authorization"]);
  auto after = read_json(cache_path())["r1_admin_"];
  EXPECT_NE(after["access_token"], before["access_token"]);
}

TEST_F(IamTest, ExpiredRefreshTokenFallsBackToThePasswordAskedOnce) {
  configure("user: admin");  // no password: asked on the terminal
  // The password is read from standard input, and the prompt goes to standard error.
  auto first = z({"iam", "users", "list"}, "s3cret\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Password: "), std::string::npos);
  // Refresh tokens expire too, so the refresh grant fails with 400 and the client falls back to a
  // password grant.
  sim().request("POST", "/__sim/expire?tokens=all");
  sim().reset();

  auto r = z({"iam", "users", "list"}, "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto tokens = token_requests();
  ASSERT_EQ(tokens.size(), 2u) << tokens.dump(1);
  EXPECT_EQ(tokens[0]["body"]["grant_type"], "refresh_token");
  EXPECT_EQ(tokens[0]["status"], 400);
  EXPECT_EQ(tokens[1]["body"]["grant_type"], "password");
  EXPECT_EQ(tokens[1]["body"]["password"], "s3cret");
  EXPECT_EQ(tokens[1]["status"], 200);
  // One question however many grants were sent.
  size_t asked = 0;
  // The search restarts at p + 1, so each occurrence of the prompt is counted once.
  for (size_t p = r.err.find("Password: "); p != std::string::npos; p = r.err.find("Password: ", p + 1)) ++asked;
  EXPECT_EQ(asked, 1u);
  EXPECT_TRUE(read_json(cache_path()).contains("r1_admin_"));
}

// The seeded otp user accepts only the code 424242.
TEST_F(IamTest, OtpDemandIsAnsweredWithXOtp) {
  auto r = z({"-e", sim().url(), "-u", "otp", "-p", "1234", "--otp-code", "424242", "iam", "introspect"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto tokens = token_requests();
  // The first grant has no code and gets 401. The second repeats it with the X-OTP header.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]["status"], 401);
  EXPECT_FALSE(tokens[0]["headers"].contains("X-OTP"));
  EXPECT_EQ(tokens[1]["headers"]["X-OTP"], "424242");
  EXPECT_EQ(tokens[1]["status"], 200);
}

TEST_F(IamTest, OtpCodeIsAskedWhenNotGivenAndAWrongOneFails) {
  auto asked = z({"-e", sim().url(), "-u", "otp", "-p", "1234", "iam", "introspect"}, "424242\n");
  ASSERT_EQ(asked.status, 0) << asked.err;
  // Without --otp-code the client prompts on standard error and reads the code from the input.
  EXPECT_NE(asked.err.find("OTP code"), std::string::npos);

  auto wrong = z({"-e", sim().url(), "-u", "otp", "-p", "1234", "--otp-code", "000000", "iam", "introspect"});
  EXPECT_EQ(wrong.status, 1);
  // HTTP errors are printed to standard output with the prefix "Error: [status] ".
  EXPECT_EQ(wrong.out.rfind("Error: [401] ", 0), 0u) << wrong.out;
  EXPECT_NE(wrong.out.find("Invalid OTP code"), std::string::npos);
}

TEST_F(IamTest, FailedLoginRemovesTheCacheEntry) {
  configure("user: admin, password: wrong");
  // Only this key: the file goes away.
  write_file(cache_path(), R"({"r1_admin_": {"access_token": null, "refresh_token": null}})");
  auto r = z({"iam", "users", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Error: [401] ", 0), 0u) << r.out;
  EXPECT_FALSE(fs::exists(cache_path()));

  // With another key, only ours is removed.
  write_file(cache_path(), R"({"r1_admin_": {"access_token": null, "refresh_token": null},
                               "r2_bob_": {"access_token": "a", "refresh_token": "b"}})");
  // The other realm's entry must survive the failure, so the file is rewritten, not deleted.
  EXPECT_EQ(z({"iam", "users", "list"}).status, 1);
  auto cache = read_json(cache_path());
  EXPECT_FALSE(cache.contains("r1_admin_"));
  EXPECT_TRUE(cache.contains("r2_bob_"));
}

TEST_F(IamTest, DamagedCacheIsTreatedAsEmptyAndRewritten) {
  configure("user: admin, password: s3cret");
  // Three kinds of damage: text that is not JSON, JSON that is not an object, and an entry that is
  // not an object. Each is handled like an empty cache, with one fresh grant.
  for (std::string damaged : {"{not json", "[1, 2]", R"({"r1_admin_": "oops"})"}) {
    SCOPED_TRACE(damaged);
    write_file(cache_path(), damaged);
    sim().reset();
    auto r = z({"iam", "users", "list"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(token_requests().size(), 1u);
    auto cache = read_json(cache_path());
    EXPECT_TRUE(cache["r1_admin_"]["access_token"].is_string()) << cache.dump();
    // The rewritten file gets owner-only permissions again, whatever the damaged file had.
    EXPECT_EQ(file_mode(cache_path()), 0600u);
  }
}

TEST_F(IamTest, MissingCredentialsAreReportedWithoutARequest) {
  // Only the endpoint is given, with no realm configured and no credentials.
  auto r = z({"-e", sim().url(), "iam", "users", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Insufficient authentication credentials. Provide 'access_token', 'refresh_token', or "
                       "both 'username' and 'password'."),
            std::string::npos)
      << r.out;
  // The check happens before any network traffic.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(IamTest, VerboseLogShowsRequestsButNoSecrets) {
  configure("user: admin, password: s3cret");
  // The real binary is used because its debug log goes to its own standard error.
  auto r = z_binary({"-vvv", "iam", "users", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cache = read_json(cache_path())["r1_admin_"];
  EXPECT_NE(r.err.find("/v1/iam/users/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(kTokenPath), std::string::npos);
  // The password and both cached tokens are checked against the whole log.
  for (const std::string& secret : {std::string("s3cret"), cache["access_token"].get<std::string>(),
                                   cache["refresh_token"].get<std::string>()})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "leaked " << secret << "\n" << r.err;
}

}  // namespace iam_tests
