// The configuration commands against the realm simulator, in process; an
// addition from an empty environment runs the binary end to end.
#include "realm_test.hpp"

namespace {

using namespace testing_support;

const std::string kProject = "c0000000-0000-4000-8000-000000000001";
const std::string kNode = "b4000000-0000-4000-8000-000000000001";
const std::string kOtherNode = "b4000000-0000-4000-8000-000000000002";
const std::string kConfigs = "/v1/config/configs/";

// Three configurations: a and c target kNode, b targets kOtherNode. DeleteOneOrAllOfANode relies
// on deleting by node removing only a and c.
const char* kSeed = R"(
users:
  - {username: admin, password: s3cret, email: admin@example.org}
records:
  /v1/config/configs/:
    - {uuid: b5000000-0000-4000-8000-000000000001, name: a, path: /a, project_id: c0000000-0000-4000-8000-000000000001,
       target: {kind: node, node: b4000000-0000-4000-8000-000000000001}, body: {content: x, kind: text}}
    - {uuid: b5000000-0000-4000-8000-000000000002, name: b, path: /b, project_id: c0000000-0000-4000-8000-000000000001,
       target: {kind: node, node: b4000000-0000-4000-8000-000000000002}, body: {content: x, kind: text}}
    - {uuid: b5000000-0000-4000-8000-000000000003, name: c, path: /c, project_id: c0000000-0000-4000-8000-000000000001,
       target: {kind: node, node: b4000000-0000-4000-8000-000000000001}, body: {content: x, kind: text}}
)";

class ConfigsTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // Collects the bodies of POSTs to the configs collection, in the order they were sent, from the
  // simulator's request log.
  static std::vector<json> created() {
    std::vector<json> out;
    for (const auto& r : api_requests())
      if (r["method"] == "POST" && r["path"] == kConfigs) out.push_back(r["body"]);
    return out;
  }
};

TEST_F(ConfigsTest, AddFromEnvNameMapping) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    int status;
    std::string message;                          // in the output (status 0) or the error
    std::vector<std::pair<std::string, std::string>> files;  // name -> content, in order
  };
  // By default, variables starting RVK_ENV_ gather into one "envs" file, and RVK_CFG_TEXT_x with
  // RVK_CFG_PATH_x form one file named x. --env-format, --env-path, --base64, --env-prefix and
  // --cfg-prefix change format, path, decoding and the two prefixes. Failing cases exit 1 and list
  // only the files created before the failure.
  const Case cases[] = {
      {{{"RVK_ENV_A", "1"}, {"RVK_ENV_B", "x"}}, {}, 0, "Saved envs to /var/lib/zandrel/app.env", {{"envs", "A=1\nB=x"}}},
      {{{"RVK_ENV_A", "1"}, {"RVK_ENV_B", "x y"}}, {"--env-format", "json", "--env-path", "/etc/app.json"}, 0,
       "Saved envs to /etc/app.json", {{"envs", "{\n  \"A\": \"1\",\n  \"B\": \"x y\"\n}"}}},
      {{{"RVK_CFG_TEXT_nginx", "server {}"}, {"RVK_CFG_PATH_nginx", "/etc/nginx.conf"}}, {}, 0,
       "Saved config to /etc/nginx.conf", {{"nginx", "server {}"}}},
      {{{"RVK_CFG_TEXT_app", "aGVsbG8="}, {"RVK_CFG_PATH_app", "/app"}}, {"--base64"}, 0, "Found config app",
       {{"app", "hello"}}},
      {{{"MY_A", "1"}, {"MINE_TEXT_z", "t"}, {"MINE_PATH_z", "/z"}}, {"--env-prefix", "MY_", "--cfg-prefix", "MINE_"}, 0,
       "Found env A", {{"envs", "A=1"}, {"z", "t"}}},
      // The environment file is made before the configurations are read.
      {{{"RVK_ENV_A", "1"}, {"RVK_CFG_TEXT_app", "t"}}, {}, 1, "Config app doesn't have text or path", {{"envs", "A=1"}}},
      {{{"RVK_CFG_MODE_x", "0600"}}, {}, 1, "Unknown kind MODE_x", {}},
      {{{"RVK_CFG_TEXT_", "t"}}, {}, 1, "Unknown kind TEXT_", {}},
      {{{"RVK_ENV_", "t"}}, {}, 1, "Environment variable RVK_ENV_ names no key after RVK_ENV_", {}},
      {{{"RVK_CFG_TEXT_a", "%%%"}, {"RVK_CFG_PATH_a", "/a"}}, {"--base64"}, 1, "Invalid base64 text", {}},
      {{{"RVK_CFG_TEXT_a", "/w=="}, {"RVK_CFG_PATH_a", "/a"}}, {"--base64"}, 1, "Config a is not UTF-8 text", {}},
      // A configuration with its text and path is created before a later
      // incomplete one fails.
      {{{"RVK_CFG_PATH_a", "/a"}, {"RVK_CFG_TEXT_a", "t"}, {"RVK_CFG_TEXT_b", "u"}}, {}, 1,
       "Config b doesn't have text or path", {{"a", "t"}}},
  };
  for (const auto& c : cases) {
    // Reset before each case, because created() reads the request log and the count check below
    // must see only this case's POSTs.
    sim().reset(true);
    std::vector<std::string> args{"configs", "add-from-env", kNode, "-p", kProject};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Runs in process, with the case's map as the command's environment.
    auto r = admin(args, std::nullopt, c.env);
    // std::map iterates in key order, so the label is the alphabetically first variable:
    // RVK_CFG_PATH_nginx in the third case, not RVK_CFG_TEXT_nginx.
    std::string where = c.env.begin()->first;
    ASSERT_EQ(r.status, c.status) << where << r.out << r.err;
    // The message may be on stdout for successes or stderr for failures, so both are searched
    // together.
    EXPECT_TRUE(has(r.out + r.err, c.message)) << where << r.out << r.err;
    auto bodies = created();
    // An exact count confirms that failing cases stop after the listed creations and send nothing
    // more.
    ASSERT_EQ(bodies.size(), c.files.size()) << where;
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(bodies[i]["name"], c.files[i].first);
      EXPECT_EQ(bodies[i]["body"], (json{{"content", c.files[i].second}, {"kind", "text"}})) << where;
      EXPECT_EQ(bodies[i]["target"], (json{{"kind", "node"}, {"node", kNode}}));
      EXPECT_EQ(bodies[i]["project_id"], kProject);
      // Only the environment file carries a UUID of its own.
      EXPECT_EQ(bodies[i].contains("uuid"), c.files[i].first == "envs");
    }
  }
}

TEST_F(ConfigsTest, AddFromEnvWithoutVariablesCreatesNothing) {
  // Runs the real binary, which carries no RVK_ variables. With none present, the command prints
  // nothing, posts nothing and exits 0, even though -u is given.
  auto r = admin_binary({"configs", "add-from-env", kNode, "-p", kProject, "-u", "b5000000-0000-4000-8000-00000000000a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(created().empty());
  // The same -u with one environment variable succeeds. The last created body, the envs file,
  // carries that UUID.
  ASSERT_EQ(admin({"configs", "add-from-env", kNode, "-p", kProject, "-u", "b5000000-0000-4000-8000-00000000000a"},
                  std::nullopt, {{"RVK_ENV_X", "1"}})
                .status,
            0);
  EXPECT_EQ(created().back()["uuid"], "b5000000-0000-4000-8000-00000000000a");
}

TEST_F(ConfigsTest, DeleteOneOrAllOfANode) {
  // Neither -u nor -n is a usage error, status 2, raised before any request.
  auto none = admin({"configs", "delete"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(has(none.err, "Either uuid or node must be provided")) << none.err;

  // "d" is the short form of delete. By node it lists the collection once, then deletes each
  // config that targets the node, a then c, leaving b.
  auto node = admin({"configs", "d", "-n", kNode});
  ASSERT_EQ(node.status, 0) << node.err;
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"GET " + kConfigs,
                                                   "DELETE " + kConfigs + "b5000000-0000-4000-8000-000000000001",
                                                   "DELETE " + kConfigs + "b5000000-0000-4000-8000-000000000003"}));
  // Clears the request log so api_calls() shows only the next run.
  sim().reset();
  // Deleting by UUID sends the DELETE directly, with no listing first.
  ASSERT_EQ(admin({"configs", "delete", "-u", "b5000000-0000-4000-8000-000000000002"}).status, 0);
  EXPECT_EQ(api_calls(), (std::vector<std::string>{"DELETE " + kConfigs + "b5000000-0000-4000-8000-000000000002"}));
  // After a, c and b are all deleted, the JSON listing is an empty array.
  auto listed = admin({"configs", "list", "-o", "json"});
  EXPECT_EQ(json::parse(listed.out), json::array());
}

}  // namespace
