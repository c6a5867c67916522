// A realm simulator shared by the tests of one suite, a fresh home folder per
// test, and `zandrel` run against both.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "realm_test.hpp"
#include "simulator.hpp"

namespace iam_tests {

using namespace testing_support;
using json = nlohmann::ordered_json;

// These UUIDs repeat the ones in kSeed, so tests can name the seeded users, organizations, project
// and roles.
inline const std::string kAdmin = "a0000000-0000-4000-8000-000000000001";
inline const std::string kOtpUser = "a0000000-0000-4000-8000-000000000002";
inline const std::string kLoner = "a0000000-0000-4000-8000-000000000003";
inline const std::string kOrg = "d0000000-0000-4000-8000-000000000001";
inline const std::string kOrg2 = "d0000000-0000-4000-8000-000000000002";
inline const std::string kProject = "c0000000-0000-4000-8000-000000000001";
inline const std::string kReader = "e0000000-0000-4000-8000-000000000001";
inline const std::string kDnsRole = "e0000000-0000-4000-8000-000000000002";
// token_requests() picks log entries by this exact path.
inline const std::string kTokenPath = "/v1/iam/clients/default/actions/get_token/invoke";

// Seed data: admin holds realm.admin and has reader through a role binding, otp accepts one code,
// and loner is in no organization or project. Two roles share the name twin.
inline const char* kSeed = R"(
users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret,
     email: admin@example.org, first_name: Ada, permissions: [realm.admin]}
  - {uuid: a0000000-0000-4000-8000-000000000002, username: otp, password: "1234", email: otp@example.org,
     otp_codes: ["424242"]}
  - {uuid: a0000000-0000-4000-8000-000000000003, username: loner, password: pw, email: loner@example.org}
records:
  /v1/iam/organizations/:
    - {uuid: d0000000-0000-4000-8000-000000000001, name: acme}
    - {uuid: d0000000-0000-4000-8000-000000000002, name: other}
  /v1/iam/organizations/d0000000-0000-4000-8000-000000000001/members/:
    - {uuid: b0000000-0000-4000-8000-000000000001, user: /v1/iam/users/a0000000-0000-4000-8000-000000000001, role: OWNER}
  /v1/iam/projects/:
    - {uuid: c0000000-0000-4000-8000-000000000001, name: demo, status: ACTIVE,
       organization: /v1/iam/organizations/d0000000-0000-4000-8000-000000000001}
    - {uuid: c0000000-0000-4000-8000-000000000002, name: elsewhere,
       organization: /v1/iam/organizations/d0000000-0000-4000-8000-000000000002}
  /v1/iam/roles/:
    - {uuid: e0000000-0000-4000-8000-000000000001, name: reader, status: ACTIVE}
    - {uuid: e0000000-0000-4000-8000-000000000002, name: dns}
    - {uuid: e0000000-0000-4000-8000-000000000003, name: twin}
    - {uuid: e0000000-0000-4000-8000-000000000004, name: twin}
  /v1/iam/permissions/:
    - {uuid: f0000000-0000-4000-8000-000000000001, name: iam.users.read}
    - {uuid: f0000000-0000-4000-8000-000000000002, name: dns.domains.read}
    - {uuid: f0000000-0000-4000-8000-000000000003, name: alpha.read}
  /v1/iam/permission_bindings/:
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000001,
       permission: /v1/iam/permissions/f0000000-0000-4000-8000-000000000001}
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000001,
       permission: /v1/iam/permissions/f0000000-0000-4000-8000-000000000003}
    - {role: /v1/iam/roles/e0000000-0000-4000-8000-000000000002,
       permission: /v1/iam/permissions/f0000000-0000-4000-8000-000000000002}
  /v1/iam/role_bindings/:
    - {uuid: 90000000-0000-4000-8000-000000000001, role: /v1/iam/roles/e0000000-0000-4000-8000-000000000001,
       user: /v1/iam/users/a0000000-0000-4000-8000-000000000001}
)";

class IamTest : public RealmTest {
protected:
  // The simulator is started from kSeed once for the suite and stopped after its last test.
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  fs::path config_path() const { return home.path() / ".zandrel" / "zandrelctl.yaml"; }
  fs::path cache_path() const { return home.path() / ".zandrel" / "zandrel_tokens.json"; }

  // A realm "r1" on the simulator whose current context holds `context`
  // (YAML flow mapping body, e.g. "user: admin, password: s3cret").
  void configure(const std::string& context) const {
    // The whole file is rewritten on each call, replacing any earlier configuration. context goes
    // verbatim between braces, so it must be valid content for a YAML flow mapping.
    write_file(config_path(), "current-realm: r1\nrealms:\n  r1:\n    endpoint: " + sim().url() +
                                  "\n    current-context: main\n    contexts:\n      main: {" + context + "}\n");
  }

  // zandrel with the home folder's configuration, in process; `z_binary`
  // runs the real binary (the debug log goes to its standard error).
  RunResult z(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    // Both runners share input_only(), so only the input and a timeout are set and no environment
    // is passed.
    return run_zandrel_in_process(home.path(), args, input_only(std::move(input)));
  }
  RunResult z_binary(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    return run_zandrel(home.path(), args, input_only(std::move(input)));
  }
  static RunOptions input_only(std::optional<std::string> input) {
    RunOptions o;
    o.input = std::move(input);
    // Each run is limited to 30 seconds.
    o.timeout_seconds = 30;
    return o;
  }

  // Logged API requests, the token endpoint's included.
  static json requests() { return sim().requests(); }
  // Entries keep log order, so index 0 is the first grant sent.
  static json token_requests() {
    json out = json::array();
    for (const auto& r : requests())
      if (r["path"] == kTokenPath) out.push_back(r);
    return out;
  }
  static unsigned file_mode(const fs::path& p) {
    // The result of stat is not checked. For a missing file st stays zeroed and the mode reads 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps only the permission bits and drops the file-type bits, so the result compares
    // directly with 0600.
    return st.st_mode & 0777;
  }
};

}  // namespace iam_tests
