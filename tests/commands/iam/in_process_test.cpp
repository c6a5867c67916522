// iam commands run in process against an in-memory platform: what they send
// and what they print.
#include <gtest/gtest.h>

#include "fake_platform.hpp"

namespace {

using namespace testing_support;
using zandrel::Json;

// Fixed UUIDs shared by the seed data and the tests; kProject and kOrg2 are not seeded, so
// commands that take them only place them into the references they send.
const std::string kLoner = "a0000000-0000-4000-8000-000000000003";
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kOrg2 = "d0000000-0000-4000-8000-000000000002";
const std::string kReader = "e0000000-0000-4000-8000-000000000001";
const std::string kDnsRole = "e0000000-0000-4000-8000-000000000002";
const std::string kAlpha = "f0000000-0000-4000-8000-000000000003";

// Substring check for printed output whose full text a test does not pin down.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Collects an object's keys in iteration order; the expected lists below are not alphabetical, so
// they pin the order in which each command built its request body.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

class IamInProcess : public ::testing::Test {
protected:
  // Runs before every test: one user, two roles, three permissions, and bindings that give reader
  // two permissions and dns one, so commands can resolve the names "loner", "reader" and "dns" to
  // their UUIDs.
  void SetUp() override {
    api->seed("/v1/iam/users/", Json::array({{{"uuid", kLoner}, {"name", "loner"}, {"username", "loner"}}}));
    api->seed("/v1/iam/roles/", Json::array({{{"uuid", kReader}, {"name", "reader"}, {"status", "ACTIVE"}},
                                              {{"uuid", kDnsRole}, {"name", "dns"}}}));
    api->seed("/v1/iam/permissions/",
              Json::array({{{"uuid", "f0000000-0000-4000-8000-000000000001"}, {"name", "iam.users.read"}},
                           {{"uuid", "f0000000-0000-4000-8000-000000000002"}, {"name", "dns.domains.read"}},
                           {{"uuid", kAlpha}, {"name", "alpha.read"}}}));
    // Bindings refer to roles and permissions by full resource path, the same form the add
    // commands are expected to send.
    api->seed("/v1/iam/permission_bindings/",
              Json::array({{{"role", "/v1/iam/roles/" + kReader},
                            {"permission", "/v1/iam/permissions/f0000000-0000-4000-8000-000000000001"}},
                           {{"role", "/v1/iam/roles/" + kReader}, {"permission", "/v1/iam/permissions/" + kAlpha}},
                           {{"role", "/v1/iam/roles/" + kDnsRole},
                            {"permission", "/v1/iam/permissions/f0000000-0000-4000-8000-000000000002"}}}));
  }

  // `zandrel iam ...` with the fake platform; returns the exit status.
  int iam(std::vector<std::string> args, TestIo& io) {
    // The group name is prepended, so a test passes only what a user types after it.
    args.insert(args.begin(), "iam");
    return platform_.run(std::move(args), io);
  }

  Json last(const std::string& method, const std::string& collection) const {
    return platform_.last(method, collection);
  }

  // Declared before api, which copies platform_.api in its initializer; members initialize in
  // declaration order, so this order is needed.
  FakePlatform<> platform_;
  std::shared_ptr<FakeApi> api = platform_.api;
};

// With no field options the command prints a notice and returns 0 without a call; with options,
// the body holds only the fields given, and "-n" fills username rather than any name field.
TEST_F(IamInProcess, UsersUpdateSendsOnlyGivenFields) {
  TestIo none;
  EXPECT_EQ(iam({"users", "update", "loner"}, none), 0);
  EXPECT_EQ(none.out(), "No data to update\n");
  // No request was recorded at all, so the no-data path ends before anything reaches the API.
  EXPECT_TRUE(api->requests.empty());

  TestIo io;
  ASSERT_EQ(iam({"users", "u", "loner", "--first-name", "Lo", "-n", "lonely"}, io), 0) << io.err();
  // "u" is the short form of update; the expected body holds exactly the two given fields.
  EXPECT_EQ(last("update", "/v1/iam/users/"), (Json{{"username", "lonely"}, {"first_name", "Lo"}}));
  EXPECT_TRUE(has(io.out(), "lonely"));
}

// The forced mode is recorded as an action: the fake stores the action name and target UUID
// together in uuid, with an empty object as the body.
TEST_F(IamInProcess, ConfirmEmailModes) {
  TestIo plain, forced;
  ASSERT_EQ(iam({"users", "confirm_email", kLoner}, plain), 0) << plain.err();
  EXPECT_EQ(plain.out(), "Email  confirmed for user " + kLoner + "\n");
  ASSERT_EQ(iam({"users", "confirm_email", "-f", kLoner}, forced), 0);
  EXPECT_EQ(forced.out(), "Email force confirmed for user " + kLoner + "\n");
  EXPECT_EQ(api->requests.back().uuid, "force_confirm_email " + kLoner);
  EXPECT_EQ(api->requests.back().body, Json::object());
}

TEST_F(IamInProcess, DeleteAsksPerItem) {
  // The two input lines answer the prompts in argument order, refusing reader and accepting dns;
  // prompts go to stderr, results to stdout.
  TestIo io("n\ny\n");
  ASSERT_EQ(iam({"roles", "delete", "reader", "dns"}, io), 0) << io.err();
  EXPECT_TRUE(has(io.err(), "Delete role reader?"));
  EXPECT_TRUE(has(io.err(), "Delete role dns?"));
  EXPECT_EQ(io.out(), "role dns deleted\n");
  std::vector<std::string> removed;
  // Only remove calls are kept, so any lookups made to resolve the names do not count; exactly one
  // removal, of dns by UUID.
  for (const auto& r : api->requests)
    if (r.method == "remove") removed.push_back(r.uuid);
  EXPECT_EQ(removed, (std::vector<std::string>{kDnsRole}));

  TestIo yes;
  // "d" is the short form of delete and -y skips the prompt; reader still exists because the first
  // run declined it.
  ASSERT_EQ(iam({"roles", "d", "-y", "reader"}, yes), 0);
  EXPECT_EQ(yes.out(), "role reader deleted\n");
}

TEST_F(IamInProcess, AddCommandsSendReferences) {
  TestIo rb;
  ASSERT_EQ(iam({"role_bindings", "add", "--user", kLoner, "--role", kReader, "-p", kProject}, rb), 0) << rb.err();
  Json body = last("create", "/v1/iam/role_bindings/");
  // The body carries its own uuid; the new client's uuid is read back below and passed to the
  // identity provider as -i.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "role", "user", "project"}));
  EXPECT_EQ(body["role"], "/v1/iam/roles/" + kReader);
  EXPECT_EQ(body["user"], "/v1/iam/users/" + kLoner);
  EXPECT_EQ(body["project"], "/v1/iam/projects/" + kProject);

  TestIo pb;
  ASSERT_EQ(iam({"pb", "a", "-p", kProject, "--role", kDnsRole, "--permission", kAlpha}, pb), 0) << pb.err();
  body = last("create", "/v1/iam/permission_bindings/");
  // Permission bindings take the project as a bare project_id, while role bindings send a project
  // path.
  EXPECT_EQ(body["project_id"], kProject);
  EXPECT_EQ(body["permission"], "/v1/iam/permissions/" + kAlpha);

  TestIo pr;
  ASSERT_EQ(iam({"projects", "add", "-o", kOrg2, "-n", "p2"}, pr), 0) << pr.err();
  body = last("create", "/v1/iam/projects/");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "name", "description", "organization"}));
  EXPECT_EQ(body["organization"], "/v1/iam/organizations/" + kOrg2);
  // A description that is not given is still sent, as an empty string.
  EXPECT_EQ(body["description"], "");

  TestIo cl;
  ASSERT_EQ(iam({"c", "a", "-p", kProject, "--client-id", "cid", "--secret", "sec", "-s", "rs256"}, cl), 0);
  body = last("create", "/v1/iam/clients/");
  // The lowercase algorithm name arrives uppercased inside a kind object; the name falls back to
  // test_client.
  EXPECT_EQ(body["signature_algorithm"], (Json{{"kind", "RS256"}}));
  EXPECT_EQ(body["name"], "test_client");
  std::string client_uuid = body["uuid"];

  TestIo idp;
  ASSERT_EQ(iam({"idps", "add", "-p", kProject, "-i", client_uuid, "--callback", R"({"url": "x"})"}, idp), 0);
  body = last("create", "/v1/iam/idp/");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "name", "description", "project_id", "iam_client",
                                                  "nonce_required", "callback"}));
  EXPECT_EQ(body["iam_client"], "/v1/iam/clients/" + client_uuid);
  // nonce_required is true when not given, and the callback string is parsed into a JSON object.
  EXPECT_EQ(body["nonce_required"], true);
  EXPECT_EQ(body["callback"], (Json{{"url", "x"}}));

  // Invalid callback JSON prints an error yet still exits 0; the unchanged request count shows
  // nothing was sent.
  size_t sent = api->requests.size();
  TestIo bad_json;
  EXPECT_EQ(iam({"idps", "add", "-p", kProject, "-i", client_uuid, "--callback", "{nope"}, bad_json), 0);
  EXPECT_TRUE(has(bad_json.err(), "Error: Invalid JSON string: '{nope'"));
  EXPECT_EQ(api->requests.size(), sent);

  TestIo org, perm, role;
  // With no options at all, defaults fill the names: test_name here, test_role below.
  ASSERT_EQ(iam({"o", "a"}, org), 0);
  EXPECT_EQ(last("create", "/v1/iam/organizations/")["name"], "test_name");
  ASSERT_EQ(iam({"p", "a", "-D", "d"}, perm), 0);
  EXPECT_EQ(keys(last("create", "/v1/iam/permissions/")), (std::vector<std::string>{"uuid", "name", "description"}));
  ASSERT_EQ(iam({"r", "a", "-p", kProject}, role), 0);
  body = last("create", "/v1/iam/roles/");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "name", "description", "project_id"}));
  EXPECT_EQ(body["name"], "test_role");
}

// Unlike users update, roles update sends a request even when its body is empty.
TEST_F(IamInProcess, RolesUpdateSendsAnEmptyBodyWhenNothingIsGiven) {
  TestIo io, named;
  ASSERT_EQ(iam({"roles", "update", "reader"}, io), 0) << io.err();
  EXPECT_EQ(last("update", "/v1/iam/roles/"), Json::object());
  ASSERT_EQ(iam({"roles", "u", kReader, "-n", "viewer"}, named), 0);
  EXPECT_EQ(last("update", "/v1/iam/roles/"), (Json{{"name", "viewer"}}));
  EXPECT_TRUE(has(named.out(), "viewer"));
}

// Seeded with iam.users.read before alpha.read, the role's permissions print sorted by name;
// unbound dns.domains.read is left out.
TEST_F(IamInProcess, PermissionsOfARoleSortedByName) {
  TestIo io;
  ASSERT_EQ(iam({"permissions", "role", "reader", "-o", "json"}, io), 0) << io.err();
  auto rows = Json::parse(io.out());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "alpha.read");
  EXPECT_EQ(rows[1]["name"], "iam.users.read");
}

TEST_F(IamInProcess, IntrospectPrintsProjectAndPermissions) {
  // Permissions are numbered from 1; a missing project_id prints as None.
  api->introspection = {{"project_id", kProject}, {"permissions", {"alpha.read", "realm.admin"}}};
  TestIo io;
  ASSERT_EQ(iam({"intro"}, io), 0) << io.err();
  EXPECT_EQ(io.out(), "Project: " + kProject + "\n1: alpha.read\n2: realm.admin\n");
  api->introspection = Json::object();
  TestIo none;
  ASSERT_EQ(iam({"introspect"}, none), 0);
  EXPECT_EQ(none.out(), "Project: None\n");
}

TEST_F(IamInProcess, UsageErrorsReturnTheirStatus) {
  TestIo missing, group;
  // A missing required option is a usage error with status 2, and no request is sent.
  EXPECT_EQ(iam({"om", "list"}, missing), 2);
  EXPECT_TRUE(has(missing.err(), "Error: Missing option '--organization-uuid'.")) << missing.err();
  EXPECT_TRUE(api->requests.empty());
  // A group invoked alone does nothing.
  EXPECT_EQ(iam({"users"}, group), 0);
  EXPECT_EQ(group.out(), "");
}

}  // namespace
