// The dns commands end to end against the realm simulator.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kDomain = "d0000000-0000-4000-8000-000000000001";
const std::string kRecord = "e0000000-0000-4000-8000-000000000001";
const std::string kDomains = "/v1/dns/domains/";
// Records live under their domain's path, so the domain UUID is part of every record URL.
const std::string kRecords = kDomains + kDomain + "/records/";

// One domain, example.org, and one A record named www in it. The update tests reach both by name
// as well as by UUID.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/dns/domains/:
    - {uuid: d0000000-0000-4000-8000-000000000001, name: example.org, project_id: c0000000-0000-4000-8000-000000000001,
       sync_to_ecosystem: false}
  /v1/dns/domains/d0000000-0000-4000-8000-000000000001/records/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: www, project_id: c0000000-0000-4000-8000-000000000001,
       type: A, ttl: 300, prio: null, disabled: false, record: {kind: A, address: 10.0.0.1}}
)";

class DnsTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }
};

TEST_F(DnsTest, DomainsAddAndUpdate) {
  // "d" and "a" are short forms of domains and add. With only -p given, the name defaults to
  // "example_domain" and sync_to_ecosystem to false.
  auto r = admin({"dns", "d", "a", "-p", kProject});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kDomains);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "name", "sync_to_ecosystem"}));
  EXPECT_EQ(body["name"], "example_domain");
  EXPECT_EQ(body["sync_to_ecosystem"], false);
  EXPECT_TRUE(has(r.out, "example_domain"));
  // -s switches sync_to_ecosystem on at creation.
  EXPECT_EQ(admin({"dns", "domains", "add", "-p", kProject, "-n", "b.org", "-s"}).status, 0);
  EXPECT_EQ(last_body("POST", kDomains)["sync_to_ecosystem"], true);

  // Only what is given goes out; the flag can only switch synchronisation on.
  auto named = admin({"dns", "domains", "update", "example.org", "-n", "example.net"});
  ASSERT_EQ(named.status, 0) << named.err;
  // Named by its name, the domain is sent its update at the path of its UUID, with only the
  // changed name in the body.
  EXPECT_EQ(last_body("PUT", kDomains + kDomain), (json{{"name", "example.net"}}));
  EXPECT_EQ(admin({"dns", "d", "u", kDomain, "-s"}).status, 0);
  EXPECT_EQ(last_body("PUT", kDomains + kDomain), (json{{"sync_to_ecosystem", true}}));

  // Adding with a UUID already stored fails with status 1 and an "Already exists" error quoting
  // that UUID.
  auto taken = admin({"dns", "domains", "add", "-p", kProject, "-u", kDomain});
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(has(taken.err, "Error: Already exists: {'uuid': '" + kDomain + "'")) << taken.err;
}

TEST_F(DnsTest, RecordsAddBuildsTheTypedRecord) {
  // A lower-case "a" is taken as type A. Unset ttl, prio and disabled are sent as 3600, null and
  // false. The record map gets kind A next to the given address.
  auto r = admin({"dns", "r", "a", "-d", kDomain, "-p", kProject, "--record-type", "a", "--record", "address=10.0.0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kRecords);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "type", "ttl", "prio", "disabled", "record"}));
  EXPECT_EQ(body["type"], "A");
  EXPECT_EQ(body["ttl"], 3600);
  EXPECT_TRUE(body["prio"].is_null());
  EXPECT_EQ(body["disabled"], false);
  EXPECT_EQ(body["record"], (json{{"address", "10.0.0.5"}, {"kind", "A"}}));

  // Each --record value is parsed: "53" becomes a number, "TRUE" true and "[1,2]" a list, while
  // "[oops" stays a string. A given kind replaces the one from the type. For a repeated key, the
  // later value wins, so port is 54.
  auto typed = admin({"dns", "records", "add", "-d", kDomain, "-p", kProject, "--record-type", "TXT", "--ttl", "60",
                      "--prio", "5", "--disabled", "--record", "port=53", "--record", "flag=TRUE", "--record",
                      "list=[1,2]", "--record", "text=[oops", "--record", "kind=SPF", "--record", "port=54"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  body = last_body("POST", kRecords);
  EXPECT_EQ(body["ttl"], 60);
  EXPECT_EQ(body["prio"], 5);
  EXPECT_EQ(body["disabled"], true);
  EXPECT_EQ(body["record"],
            (json{{"port", 54}, {"flag", true}, {"list", {1, 2}}, {"text", "[oops"}, {"kind", "SPF"}}));
}

TEST_F(DnsTest, RecordsUpdateSendsOnlyTheGivenFields) {
  // "u" is the short form of update. The type goes out as "record_type", upper-cased from "txt",
  // and only the given fields are sent. The stored record's "type" still changes to TXT.
  auto r = admin({"dns", "records", "u", kRecord, "-d", kDomain, "--record-type", "txt", "--ttl", "120", "--record",
                  "text=hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("PUT", kRecords + kRecord);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"record_type", "ttl", "record"}));
  EXPECT_EQ(body["record_type"], "TXT");
  EXPECT_EQ(body["record"], (json{{"text", "hello"}}));
  EXPECT_EQ(stored(kRecords, kRecord)["type"], "TXT");

  // Reached by its name www, the record is sent only prio and disabled.
  EXPECT_EQ(admin({"dns", "records", "update", "www", "-d", kDomain, "--disabled", "--prio", "1"}).status, 0);
  EXPECT_EQ(last_body("PUT", kRecords + kRecord), (json{{"prio", 1}, {"disabled", true}}));
}

TEST_F(DnsTest, BadInputSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // Each input is rejected at parse time with status 2 and no request to the platform: a --record
  // without "=", an unknown or missing record type, a domain or project that is not a UUID, and a
  // list without its domain.
  const Case cases[] = {
      {{"records", "add", "-d", kDomain, "-p", kProject, "--record-type", "A", "--record", "oops"}, 2,
       "Invalid variable format: 'oops'. Expected 'key=value'."},
      {{"records", "update", kRecord, "-d", kDomain, "--record", "oops"}, 2, "Invalid variable format: 'oops'."},
      {{"records", "add", "-d", kDomain, "-p", kProject, "--record-type", "MX"}, 2, "Invalid value for '--record-type'"},
      {{"records", "add", "-d", kDomain, "-p", kProject}, 2, "Missing option '--record-type'"},
      // The domain fills a path segment: only a UUID is taken.
      {{"records", "add", "-d", "../../iam/users", "-p", kProject, "--record-type", "A"}, 2,
       "Invalid value for '--domain-uuid'"},
      {{"records", "list"}, 2, "--domain-uuid"},
      {{"domains", "add", "-p", "demo"}, 2, "Invalid value for '--project-id'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"dns"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = admin(args);
    // c.args[1], the subcommand word, labels the failure.
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    EXPECT_EQ(api_requests().size(), 0u) << c.args[1];
  }
}

TEST_F(DnsTest, ShowGivesEveryField) {
  // The JSON show output has one entry per field, so sync_to_ecosystem appears even when false.
  auto shown = admin({"dns", "d", "show", "example.org", "-o", "json"});
  EXPECT_TRUE(has(shown.out, "\"field\": \"sync_to_ecosystem\"")) << shown.out;
}

}  // namespace
