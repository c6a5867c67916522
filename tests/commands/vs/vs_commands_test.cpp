// The value-store commands against the realm simulator, in process; the
// first profile addition runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

// kProject is the seeded project "demo". kOther owns the variable colour and its value but is not
// among the seeded projects.
const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kOther = "c0000000-0000-4000-8000-000000000002";
// kVariable is the variable colour, and kValue is its value colour_value.
const std::string kVariable = "a1000000-0000-4000-8000-000000000001";
const std::string kValue = "a2000000-0000-4000-8000-000000000001";
const std::string kProfiles = "/v1/vs/profiles/";
const std::string kValues = "/v1/vs/values/";
const std::string kVariables = "/v1/vs/variables/";

// Two profiles share the name blue, and two variables in kProject share the name twin. These back
// the first-of-a-name activation and the "Multiple variables" refusal.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/iam/projects/:
    - {uuid: c0000000-0000-4000-8000-000000000001, name: demo}
  /v1/vs/profiles/:
    - {uuid: a3000000-0000-4000-8000-000000000001, name: blue, project_id: c0000000-0000-4000-8000-000000000001,
       profile_type: GLOBAL, active: false}
    - {uuid: a3000000-0000-4000-8000-000000000002, name: blue, project_id: c0000000-0000-4000-8000-000000000001,
       profile_type: GLOBAL, active: false}
  /v1/vs/variables/:
    - {uuid: a1000000-0000-4000-8000-000000000001, name: colour, project_id: c0000000-0000-4000-8000-000000000002,
       setter: {kind: selector, selector_strategy: latest}, value: red}
    - {uuid: a1000000-0000-4000-8000-000000000002, name: twin, project_id: c0000000-0000-4000-8000-000000000001,
       setter: {kind: selector, selector_strategy: latest}}
    - {uuid: a1000000-0000-4000-8000-000000000003, name: twin, project_id: c0000000-0000-4000-8000-000000000001,
       setter: {kind: selector, selector_strategy: latest}}
  /v1/vs/values/:
    - {uuid: a2000000-0000-4000-8000-000000000001, name: colour_value, project_id: c0000000-0000-4000-8000-000000000002,
       value: red, variable: /v1/vs/variables/a1000000-0000-4000-8000-000000000001,
       variable_id: a1000000-0000-4000-8000-000000000001}
)";

class VsTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // Logs in as admin and queries the simulator directly, filtering values by variable UUID. Test
  // results do not depend on the command's own listing.
  static json values_of(const std::string& variable) {
    auto token = sim().login("admin", "s3cret");
    return sim().get(kValues + "?variable=" + variable, Simulator::bearer(token)).json();
  }
  // Looks up variables by name straight from the simulator, with the same admin login.
  static json variable_named(const std::string& name) {
    auto token = sim().login("admin", "s3cret");
    return sim().get(kVariables + "?name=" + name, Simulator::bearer(token)).json();
  }
};

TEST_F(VsTest, ProfilesAddAndActivateTheFirstOfAName) {
  // Only the project and type are given. The name falls back to "profile", and the body holds
  // exactly these keys.
  auto r = admin_binary({"vs", "profiles", "a", "-p", kProject, "-t", "ELEMENT"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kProfiles);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "name", "description", "profile_type"}));
  EXPECT_EQ(body["name"], "profile");
  EXPECT_EQ(body["profile_type"], "ELEMENT");

  // Of the two profiles named blue, the one with UUID ending 01 is activated. The action takes an
  // empty object and prints nothing.
  auto act = admin({"vs", "profiles", "activate", "blue"});
  ASSERT_EQ(act.status, 0) << act.err;
  EXPECT_EQ(act.out, "");
  EXPECT_EQ(last_body("POST", kProfiles + "a3000000-0000-4000-8000-000000000001/actions/activate/invoke"), json::object());
  EXPECT_EQ(stored(kProfiles, "a3000000-0000-4000-8000-000000000001")["active"], true);

  auto missing = admin({"vs", "profiles", "activate", "green"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.out + missing.err, "Profile with name green not found")) << missing.out << missing.err;
}

TEST_F(VsTest, ValuesAddAndUpdate) {
  // The -V text "[1, 2]" is sent as a JSON array. The variable is sent as its full path,
  // kVariables followed by the UUID.
  auto r = admin({"vs", "values", "add", "-p", kOther, "--var", kVariable, "-V", "[1, 2]"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kValues);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"uuid", "project_id", "name", "description", "value", "variable"}));
  EXPECT_EQ(body["name"], "test_value");
  EXPECT_EQ(body["value"], json::array({1, 2}));
  EXPECT_EQ(body["variable"], kVariables + kVariable);

  // On add, --var must be a UUID. A name is refused with status 1.
  auto bad = admin({"vs", "values", "add", "-p", kOther, "--var", "colour"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(has(bad.out + bad.err, "Variable colour is not a valid UUID"));

  // Without --var no variable is sent; the value text "" stays text.
  ASSERT_EQ(admin({"vs", "values", "add", "-p", kOther, "-n", "loose"}).status, 0);
  EXPECT_FALSE(last_body("POST", kValues).contains("variable"));
  EXPECT_EQ(last_body("POST", kValues)["value"], "");

  // On update, "TRUE" becomes the boolean true. The variable goes as the bare UUID, unlike the
  // path that add sends.
  auto u = admin({"vs", "values", "u", kValue, "-V", "TRUE", "-v", kVariable});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(last_body("PUT", kValues + kValue), (json{{"value", true}, {"variable", kVariable}}));
}

TEST_F(VsTest, VariableSetPaths) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;          // in the output when failing
    std::string created_name;   // a variable created by this run, "" for none
  };
  // The colour case creates no variable because colour already exists, in kOther. The last case
  // gives an unknown UUID, so a variable is created under that UUID with the --name given.
  const Case cases[] = {
      {{"vv", "set", "fresh", "true", "-p", kProject}, 0, "", "fresh"},
      {{"vv", "set", "nameless", "1"}, 1,
       "Unable to create variable: project id is not set. Provide it via '--project-id' (or set 'project_id' in "
       "config).",
       ""},
      // The root command's project serves when -p is absent.
      {{"-P", kProject, "vv", "set", "scoped", "08"}, 0, "", "scoped"},
      {{"vv", "set", "twin", "1"}, 1, "Multiple variables with name twin found; use UUID", ""},
      {{"vs", "vars", "set", "colour", "blue"}, 0, "", ""},
      {{"vv", "set", "a1000000-0000-4000-8000-00000000000f", "x", "-p", kProject, "--name", "by_uuid"}, 0, "",
       "by_uuid"},
  };
  // A failing case posts neither a variable nor a value. A passing one posts a value named after
  // its variable plus "_value".
  for (const auto& c : cases) {
    sim().reset(true);
    auto r = admin(c.args);
    ASSERT_EQ(r.status, c.status) << c.args[2] << r.out << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(has(r.out + r.err, c.error)) << r.out << r.err;
      EXPECT_TRUE(last_body("POST", kVariables).is_null());
      EXPECT_TRUE(last_body("POST", kValues).is_null());
      continue;
    }
    if (!c.created_name.empty()) {
      auto var = last_body("POST", kVariables);
      EXPECT_EQ(var["name"], c.created_name);
      // Every variable created by set gets a selector setter with the latest strategy and the
      // project kProject.
      EXPECT_EQ(var["setter"], (json{{"kind", "selector"}, {"selector_strategy", "latest"}}));
      EXPECT_EQ(var["project_id"], kProject);
    } else {
      EXPECT_TRUE(last_body("POST", kVariables).is_null());
    }
    auto value = last_body("POST", kValues);
    // The colour case creates nothing, so its value is named after colour.
    std::string name = c.created_name.empty() ? "colour" : c.created_name;
    EXPECT_EQ(value["name"], name + "_value");
    EXPECT_EQ(keys(value), (std::vector<std::string>{"uuid", "project_id", "name", "description", "value", "variable"}));
    // The variable is read again and shown.
    EXPECT_TRUE(has(r.out, name)) << r.out;
  }
  // The created variable took the UUID given, and the values their types.
  sim().reset(true);
  // The text "08" is stored as the integer 8. The created variable keeps the UUID given on the
  // command line.
  ASSERT_EQ(admin({"vv", "set", "a1000000-0000-4000-8000-00000000000f", "08", "-p", kProject}).status, 0);
  EXPECT_EQ(last_body("POST", kVariables)["uuid"], "a1000000-0000-4000-8000-00000000000f");
  EXPECT_EQ(last_body("POST", kValues)["value"], 8);
  EXPECT_EQ(last_body("POST", kValues)["project_id"], kProject);
  // Setting the existing colour takes the value's project from the variable, kOther, since no -p
  // is given.
  ASSERT_EQ(admin({"vv", "set", "colour", "[1, 2]"}).status, 0);
  EXPECT_EQ(last_body("POST", kValues)["value"], json::array({1, 2}));
  EXPECT_EQ(last_body("POST", kValues)["project_id"], kOther);
}

// Two runs with --rotate leave a single value, green. The seeded red is also removed, and the
// variable's own value becomes green.
TEST_F(VsTest, VariableSetWithRotateLeavesOneValue) {
  for (int i = 0; i < 2; ++i) {
    auto r = admin({"vv", "set", "colour", "green", "--rotate"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto values = values_of(kVariable);
  ASSERT_EQ(values.size(), 1u) << values.dump();
  EXPECT_EQ(values[0]["value"], "green");
  EXPECT_EQ(stored(kVariables, kVariable)["value"], "green");
  // Without --rotate the old values stay.
  ASSERT_EQ(admin({"vv", "set", "colour", "blue"}).status, 0);
  EXPECT_EQ(values_of(kVariable).size(), 2u);
}

TEST_F(VsTest, VariableAddAndSelect) {
  // With only a project, the name falls back to example_variable. The setter is a profile setter
  // with no profiles and a null element.
  auto r = admin({"vv", "a", "-p", kProject});
  ASSERT_EQ(r.status, 0) << r.err;
  auto body = last_body("POST", kVariables);
  EXPECT_EQ(body["name"], "example_variable");
  EXPECT_EQ(body["setter"],
            (json{{"kind", "profile"}, {"fallback_strategy", "ignore"}, {"profiles", json::array()}, {"element", nullptr}}));

  // Selecting posts the value UUID to the variable's select action, and the command prints
  // nothing.
  auto sel = admin({"vs", "v", "select", "colour", "-v", kValue});
  ASSERT_EQ(sel.status, 0) << sel.err;
  EXPECT_EQ(sel.out, "");
  EXPECT_EQ(last_body("POST", kVariables + kVariable + "/actions/select_value/invoke"), (json{{"value", kValue}}));

  // An unknown variable name ends with status 1.
  auto missing = admin({"vv", "select", "nothing", "-v", kValue});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(has(missing.out + missing.err, "variable with name nothing not found"));
  auto lists = admin({"vv", "list", "-o", "json"});
  ASSERT_EQ(lists.status, 0) << lists.err;
  // The listing shows the seeded value red of colour.
  EXPECT_TRUE(has(lists.out, "\"value\": \"red\"")) << lists.out;
}

}  // namespace
