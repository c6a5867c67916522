// iam commands against the realm simulator, run in process (the watch runs
// the binary, which an interrupt ends; in_process_test.cpp uses a fake
// platform instead of the simulator).
#include "iam_fixture.hpp"

namespace iam_tests {

namespace {

// A well-formed UUID that matches no seeded entry. It is used for a new user and for not-found
// cases.
const std::string kUuid = "11111111-2222-4333-8444-555555555555";

}  // namespace

TEST_F(IamTest, UsersAddAsksForThePasswordAndSendsTheBodyInOrder) {
  // "u a" is the short form of "users add". There is no -p, so the password is read from the input
  // "pw1\n".
  auto r = admin({"iam", "u", "a", "-u", kUuid, "-n", "bob", "--email", "bob@example.org", "--phone", "123",
                  "--first_name", "Bob", "--otp_secret", "S"},
                 "pw1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Enter password for user bob")) << r.err;
  auto body = last_body("POST", "/v1/iam/users/");
  // The body order is fixed by the command, not by the options: --phone comes before --first_name
  // here, yet first_name comes before phone in the body.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "username", "password", "description", "email",
                                                  "email_verified", "otp_enabled", "first_name", "phone",
                                                  "otp_secret"}));
  EXPECT_EQ(body["uuid"], kUuid);
  EXPECT_EQ(body["password"], "pw1");
  EXPECT_EQ(body["email_verified"], false);
  EXPECT_EQ(body["otp_enabled"], false);
  EXPECT_TRUE(has(r.out, "Field")) << r.out;
  EXPECT_TRUE(has(r.out, "bob@example.org"));

  // The same UUID again: a conflict, reported with the body sent.
  auto again = admin({"iam", "users", "add", "-u", kUuid, "-n", "bob2", "-p", "x", "--email", "b@x"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(has(again.err, "Error: Already exists: {'uuid': '" + kUuid + "', 'username': 'bob2', 'password': 'x'"))
      << again.err;
}

TEST_F(IamTest, UsersAddWithACancelledPasswordSendsNull) {
  // Empty input cancels the prompt, yet the user is still created with a null password.
  auto r = admin({"iam", "users", "add", "-n", "carl", "--email", "c@x", "--email_verified", "--otp_enabled"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", "/v1/iam/users/");
  EXPECT_TRUE(body["password"].is_null());
  EXPECT_EQ(body["email_verified"], true);
  EXPECT_EQ(body["otp_enabled"], true);
  EXPECT_EQ(body["description"], "");
}

TEST_F(IamTest, UserPasswordActions) {
  // -n gives the new password directly, so nothing is prompted.
  auto reset = admin({"iam", "users", "reset_password", kLoner, "-n", "new1"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "Password reset for user " + kLoner + "\n");
  EXPECT_EQ(last_body("POST", "/v1/iam/users/" + kLoner + "/actions/reset_password/invoke"),
            (json{{"new_password", "new1"}}));

  // With no -n and no input, the command still exits 0 and only reports the missing password.
  auto cancelled = admin({"iam", "users", "reset_password", kLoner}, "");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(has(cancelled.out, "Password not provided"));

  // -o gives the old password, and the new one is read from the input "new2\n".
  auto change = admin({"iam", "users", "change_password", kLoner, "-o", "new1"}, "new2\n");
  ASSERT_EQ(change.status, 0) << change.err;
  EXPECT_TRUE(has(change.err, "Enter new_password for user " + kLoner));
  EXPECT_EQ(change.out, "Password changed for user " + kLoner + "\n");
  EXPECT_EQ(last_body("POST", "/v1/iam/users/" + kLoner + "/actions/change_password/invoke"),
            (json{{"old_password", "new1"}, {"new_password", "new2"}}));
  // Logging in with new2 checks that the change reached the simulator.
  sim().login("loner", "new2");

  auto unknown = admin({"iam", "users", "reset_password", kUuid, "-n", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(has(unknown.err, "Error: UUID " + kUuid + " not found")) << unknown.err;

  // An argument that is not a UUID gets status 2, the same status as the other rejected arguments
  // in this file.
  auto not_uuid = admin({"iam", "users", "reset_password", "loner", "-n", "x"});
  EXPECT_EQ(not_uuid.status, 2);
}

// The value of each row is a single-quoted string, so the content is checked with has(), not by
// parsing.
TEST_F(IamTest, UsersInfoGathersOrganizationsProjectsAndRoles) {
  auto r = admin({"iam", "users", "info", "admin", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = json::parse(r.out);
  std::vector<std::string> fields;
  for (const auto& row : rows) fields.push_back(row["field"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"user", "orgs", "projects", "role_bindings", "roles", "org_members"}));
  EXPECT_TRUE(has(rows[0]["value"], "'username': 'admin'"));
  // The seeded admin has permissions, but the user row leaves them out.
  EXPECT_FALSE(has(rows[0]["value"], "permissions"));
  // Only acme has admin as a member, so "other" is absent.
  EXPECT_EQ(rows[1]["value"], "[{'uuid': '" + kOrg + "', 'name': 'acme'}]");
  EXPECT_TRUE(has(rows[2]["value"], "'name': 'demo'"));
  EXPECT_FALSE(has(rows[2]["value"], "elsewhere"));
  EXPECT_TRUE(has(rows[4]["value"], "'name': 'reader'"));
  // Only reader is bound to admin, so the dns role is not listed under roles.
  EXPECT_FALSE(has(rows[4]["value"], "'dns'"));
  EXPECT_TRUE(has(rows[5]["value"], "'role': 'OWNER'"));

  // loner belongs to no organization or project, so those rows and org_members are "[]".
  auto alone = admin({"iam", "users", "info", kLoner, "-o", "json"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  auto lone = json::parse(alone.out);
  EXPECT_EQ(lone[1]["value"], "[]");
  EXPECT_EQ(lone[2]["value"], "[]");
  EXPECT_EQ(lone[5]["value"], "[]");
}

TEST_F(IamTest, ListFiltersAndFields) {
  auto fields = admin({"iam", "roles", "list", "--fields", "name"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_TRUE(has(fields.out, "Name"));
  EXPECT_FALSE(has(fields.out, "UUID"));
  EXPECT_FALSE(has(fields.out, "Status"));
  auto listed = api_requests().back();
  // Every query value arrives as a list, so --fields name gives {"fields": ["name"]}.
  EXPECT_EQ(listed["query"], (json{{"fields", {"name"}}}));

  sim().reset();
  auto filtered = admin({"iam", "roles", "l", "-f", "status=ACTIVE", "-f", "enabled=true", "-o", "json"});
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  // The value true on the command line reaches the server as "True".
  EXPECT_EQ(api_requests().back()["query"], (json{{"status", {"ACTIVE"}}, {"enabled", {"True"}}}));
  EXPECT_EQ(filtered.out, "[]\n");

  // A filter without "=" is rejected with status 2.
  auto bad = admin({"iam", "roles", "list", "-f", "oops"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(has(bad.err, "Invalid variable format: 'oops'. Expected 'key=value'."));
}

// No clients are seeded, so the table shows only its column titles and JSON shows [].
TEST_F(IamTest, EmptyListShowsTitlesOnly) {
  auto r = admin({"iam", "clients", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Client ID"));
  EXPECT_EQ(admin({"iam", "clients", "list", "-o", "json"}).out, "[]\n");
}

TEST_F(IamTest, ShowByNameOrUuid) {
  // The reset makes api_requests() hold only this test's calls.
  sim().reset();
  auto by_name = admin({"iam", "roles", "show", "reader"});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_TRUE(has(by_name.out, kReader));
  // One listing by name, no second fetch.
  auto calls = api_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["query"], (json{{"name", {"reader"}}}));

  auto by_uuid = admin({"iam", "roles", "get", kDnsRole, "-o", "json"});
  EXPECT_TRUE(has(by_uuid.out, "\"dns\""));

  // Two seeded roles are named twin, so the lookup by name is ambiguous. Standard output stays
  // empty and the error goes to standard error.
  auto twins = admin({"iam", "roles", "g", "twin"});
  EXPECT_EQ(twins.status, 1);
  EXPECT_EQ(twins.out, "");
  EXPECT_TRUE(has(twins.err, "Error: Multiple entities (/v1/iam/roles/) with name twin found")) << twins.err;

  auto missing = admin({"iam", "roles", "show", "nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.err, "Error: entity (/v1/iam/roles/) with name nobody not found"));

  // A UUID is fetched directly, not by name, so a missing one gives an HTTP 404 on standard
  // output, not the not-found message.
  auto gone = admin({"iam", "roles", "show", kUuid});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out.rfind("Error: [404] ", 0), 0u) << gone.out;
}

TEST_F(IamTest, NestedMembersNeedTheirOrganization) {
  // Without --organization-uuid the command fails with status 2 before any request.
  auto missing = admin({"iam", "om", "list"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(requests().size(), 0u);

  auto listed = admin({"iam", "om", "list", "--organization-uuid", kOrg, "-o", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(api_requests().back()["path"], "/v1/iam/organizations/" + kOrg + "/members/");
  EXPECT_TRUE(has(listed.out, "OWNER"));

  // In this command -o is the organization UUID, not the output format. The user becomes the path
  // /v1/iam/users/<uuid>, and the role member is sent as MEMBER.
  auto added = admin({"iam", "organization_members", "add", "-o", kOrg2, "--user", kLoner, "-r", "member"});
  ASSERT_EQ(added.status, 0) << added.err;
  auto body = last_body("POST", "/v1/iam/organizations/" + kOrg2 + "/members/");
  EXPECT_EQ(body["user"], "/v1/iam/users/" + kLoner);
  EXPECT_EQ(body["role"], "MEMBER");

  // A role outside the accepted names gets status 2.
  auto bad_role = admin({"iam", "om", "add", "-o", kOrg2, "--user", kLoner, "-r", "boss"});
  EXPECT_EQ(bad_role.status, 2);
}

}  // namespace iam_tests

namespace iam_tests {

TEST_F(IamTest, WatchRedrawsUntilInterrupted) {
  RunOptions o;
  // The environment is replaced: a fixed width and no colour keep the output stable across
  // redraws.
  o.env = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"COLUMNS", "120"}};
  // timeout sends SIGINT after 1.5 seconds. --preserve-status makes the exit status the program's
  // own, not timeout's.
  auto r = run_program({"timeout", "--preserve-status", "-s", "INT", "1.5", zandrel_binary().string(), "-s", "-e",
                        sim().url(), "-u", "admin", "-p", "s3cret", "iam", "roles", "list", "-w", "--interval", "0.2"},
                       o);
  // The interrupt ends the watch with status 1 and "Aborted!" on standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Aborted!"), std::string::npos) << r.err;
  size_t frames = 0;
  // Each redraw prints the table again, so "reader" appears once per frame. With a 0.2-second
  // interval, 1.5 seconds leaves room for at least two frames.
  for (size_t p = r.out.find("reader"); p != std::string::npos; p = r.out.find("reader", p + 1)) ++frames;
  EXPECT_GE(frames, 2u) << r.out;
}

}  // namespace iam_tests
