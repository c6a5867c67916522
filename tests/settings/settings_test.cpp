// The settings commands with a temporary HOME, checked through the file they
// leave behind: in process, and end to end through the real binary where
// the process itself matters (files, concurrent writers).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "run_cli.hpp"
#include "test_support.hpp"
#include "utils/json.hpp"
#include "utils/yaml.hpp"

using namespace testing_support;
using zandrel::Json;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Home {
  TempDir home;
  // Through the real binary instead of in process.
  bool binary = false;
  // Realms written here turn the start-up release check on; a last check
  // far in the future keeps it from running (and printing) in these tests.
  Home() { write_file(home / ".zandrel/zandrelctl.last_version_check", "99999999999"); }
  fs::path cfg_path() const { return home / ".zandrel/zandrelctl.yaml"; }

  RunResult run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    if (!binary) {
      // The default configuration path and the release check's files are
      // found through HOME.
      setenv("HOME", home.path().c_str(), 1);
      TestIo io(input.value_or(""));
      RunResult r;
      r.status = run_cli(args, io);
      r.out = io.out();
      r.err = io.err();
      return r;
    }
    RunOptions o;
    o.input = std::move(input);
    return run_zandrel(home.path(), args, o);
  }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << "args: " << args.back() << "\nout: " << r.out << "\nerr: " << r.err;
    return r.out;
  }
  Json cfg() const { return zandrel::yaml_load(read_file(cfg_path())); }
  std::string text() const { return read_file(cfg_path()); }
  void write(const std::string& yaml) const { write_file(cfg_path(), yaml); }
};

// Equality of two values regardless of key order.
::testing::AssertionResult same(const Json& a, const std::string& expected_json) {
  if (nlohmann::json::parse(a.dump()) == nlohmann::json::parse(expected_json)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a.dump() << " != " << expected_json;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Files ending in ".tmp" anywhere below `dir`.
std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
  return out;
}

// A command that must fail with a command error and leave the file as it was.
void expect_refused(const Home& h, const std::vector<std::string>& args, const std::string& message) {
  SCOPED_TRACE(message);
  const bool had_file = fs::exists(h.cfg_path());
  const std::string before = had_file ? h.text() : "";
  auto r = h.run(args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: " + message + "\n");
  EXPECT_EQ(fs::exists(h.cfg_path()), had_file);
  if (had_file) {
    EXPECT_EQ(h.text(), before);
  }
}

const char* const TWO_REALMS_YAML = R"(current-realm: r1
realms:
  r1:
    endpoint: http://one
    check_updates: false
    contexts:
      c1: {user: alice, password: secret-pw}
      tok: {access_token: AT, refresh_token: RT}
    current-context: c1
  r2:
    endpoint: http://two
    contexts:
      c1: {user: bob, password: pw2}
    current-context: c1
)";

}  // namespace

TEST(SettingsRealms, SetUseDeleteAndCurrent) {
  Home h;
  h.binary = true;
  EXPECT_EQ(h.ok({"settings", "current-realm"}), "No current realm set\n");
  EXPECT_FALSE(fs::exists(h.cfg_path()));

  // The first realm becomes current; no missing-file notice for settings.
  auto out = h.ok({"settings", "set-realm", "r1", "-e", "http://one"});
  EXPECT_EQ(out, "realm 'r1' set\n");
  EXPECT_EQ(mode_of(h.cfg_path()), 0600u);
  Json cfg = h.cfg();
  EXPECT_EQ(cfg["current-realm"], "r1");
  EXPECT_TRUE(same(cfg["realms"]["r1"], R"({"check_updates": true, "contexts": {}, "endpoint": "http://one",
                                                 "local": false, "skip_tls_verify": true})"));
  // Sorted keys in the file.
  EXPECT_LT(h.text().find("current-realm"), h.text().find("realms"));

  // A second realm becomes current only when asked; flags recorded as given.
  h.ok({"settings", "set-realm", "r2", "-e", "http://two", "--no-check_updates", "--no-skip_tls_verify", "--local"});
  EXPECT_EQ(h.cfg()["current-realm"], "r1");
  EXPECT_EQ(h.cfg()["realms"]["r2"]["check_updates"], false);
  EXPECT_EQ(h.cfg()["realms"]["r2"]["skip_tls_verify"], false);
  EXPECT_EQ(h.cfg()["realms"]["r2"]["local"], true);
  h.ok({"settings", "set-realm", "r3", "-e", "http://three", "-c", "-s", "--current"});
  EXPECT_EQ(h.cfg()["current-realm"], "r3");
  EXPECT_EQ(h.cfg()["realms"]["r3"]["check_updates"], true);
  EXPECT_EQ(h.ok({"settings", "current-realm"}), "r3\n");

  EXPECT_EQ(h.ok({"settings", "use-realm", "r2"}), "Switched to realm 'r2'\n");
  EXPECT_EQ(h.cfg()["current-realm"], "r2");
  expect_refused(h, {"settings", "use-realm", "nope"}, "realm 'nope' not found");

  // Deleting the current realm leaves current-realm naming it.
  EXPECT_EQ(h.ok({"settings", "delete-realm", "r2"}), "realm 'r2' deleted\n");
  EXPECT_FALSE(h.cfg()["realms"].contains("r2"));
  EXPECT_EQ(h.cfg()["current-realm"], "r2");
  expect_refused(h, {"settings", "delete-realm", "r2"}, "realm 'r2' not found");

  // Usage errors: status 2, nothing written.
  auto before = h.text();
  auto r = h.run({"settings", "set-realm", "r9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Missing option '")) << r.err;
  r = h.run({"settings", "use-realm"});
  EXPECT_EQ(r.status, 2);
  r = h.run({"settings", "set-realm", "r9", "-e", "http://a", "http://b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Got unexpected extra argument (http://b)")) << r.err;
  EXPECT_EQ(h.text(), before);
}

TEST(SettingsRealms, ResetKeepsContextsAndMergesMeta) {
  Home h;
  h.write(R"(current-realm: r1
realms:
  r1:
    endpoint: http://old
    ecosystem_endpoint: http://eco
    meta: {cidr: 10.0.0.0/24, owner: ops}
    contexts:
      c1: {user: alice, password: pw}
    current-context: c1
)");
  h.ok({"settings", "set-realm", "r1", "-e", "http://new", "-m", " owner = dev team ", "--meta", "note=a=b", "-m", "empty="});
  Json r1 = h.cfg()["realms"]["r1"];
  EXPECT_EQ(r1["endpoint"], "http://new");
  EXPECT_TRUE(same(r1["meta"], R"({"cidr": "10.0.0.0/24", "owner": "dev team", "note": "a=b", "empty": ""})"));
  EXPECT_TRUE(same(r1["contexts"], R"({"c1": {"user": "alice", "password": "pw"}})"));
  EXPECT_EQ(r1["current-context"], "c1");
  EXPECT_FALSE(r1.contains("ecosystem_endpoint"));  // other keys are dropped

  // A bad --meta, even after good ones, saves nothing.
  expect_refused(h, {"settings", "set-realm", "r1", "-e", "http://x", "-m", "ok=1", "-m", "broken"},
                 "Invalid meta value 'broken', expected key=value format");
  expect_refused(h, {"settings", "set-realm", "fresh", "-e", "http://x", "-m", "broken"},
                 "Invalid meta value 'broken', expected key=value format");

  // A realm without metadata has no meta key.
  h.ok({"settings", "set-realm", "plain", "-e", "http://p"});
  EXPECT_FALSE(h.cfg()["realms"]["plain"].contains("meta"));
}

TEST(SettingsContexts, SetUseRenameDelete) {
  Home h;
  h.ok({"settings", "set-realm", "r1", "-e", "http://one"});
  h.ok({"settings", "set-realm", "r2", "-e", "http://two"});

  struct Bad { std::vector<std::string> args; std::string message; } bad[] = {
      {{"-n", "c1", "-u", "alice"}, "Either user/password or tokens must be provided"},
      {{"-n", "c1", "-a", "AT"}, "Either user/password or tokens must be provided"},
      {{"-n", "c1", "-u", "alice", "-p", ""}, "Either user/password or tokens must be provided"},
      {{"-n", "c1", "-u", "alice", "-t", "RT"}, "Either user/password or tokens must be provided"},
  };
  for (auto& b : bad) {
    std::vector<std::string> args{"settings", "set-context", "r2"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    expect_refused(h, args, b.message);
  }
  expect_refused(h, {"settings", "set-context", "nope", "-n", "c1", "-u", "a", "-p", "b"}, "Realm 'nope' not found");

  // The first context of a realm becomes current and makes the realm current.
  EXPECT_EQ(h.ok({"settings", "set-context", "r2", "-n", "c1", "-u", "alice", "-p", "pw", "-a", ""}),
            "Context 'c1' for realm 'r2' set\n");
  Json cfg = h.cfg();
  EXPECT_EQ(cfg["current-realm"], "r2");
  EXPECT_EQ(cfg["realms"]["r2"]["current-context"], "c1");
  EXPECT_TRUE(same(cfg["realms"]["r2"]["contexts"]["c1"], R"({"user": "alice", "password": "pw"})"));

  // A second one only with --current; tokens-only entries hold tokens only.
  h.ok({"settings", "set-context", "r2", "-n", "tok", "-a", "AT", "-t", "RT"});
  EXPECT_EQ(h.cfg()["realms"]["r2"]["current-context"], "c1");
  EXPECT_TRUE(same(h.cfg()["realms"]["r2"]["contexts"]["tok"], R"({"access_token": "AT", "refresh_token": "RT"})"));
  h.ok({"settings", "set-context", "r1", "-n", "c1", "-u", "bob", "-p", "pw2"});
  EXPECT_EQ(h.cfg()["current-realm"], "r1");
  h.ok({"settings", "set-context", "r2", "-n", "c3", "-u", "carol", "-p", "pw3", "--current"});
  EXPECT_EQ(h.cfg()["current-realm"], "r2");
  EXPECT_EQ(h.cfg()["realms"]["r2"]["current-context"], "c3");

  // use-context
  EXPECT_EQ(h.ok({"settings", "use-context", "tok", "-r", "r2"}), "Context 'tok' for realm 'r2' set\n");
  EXPECT_EQ(h.cfg()["realms"]["r2"]["current-context"], "tok");
  expect_refused(h, {"settings", "use-context", "tok", "-r", "nope"}, "Realm 'nope' not found");
  expect_refused(h, {"settings", "use-context", "zzz", "-r", "r2"}, "Context 'zzz' not found");
  EXPECT_EQ(h.run({"settings", "use-context", "tok"}).status, 2);  // --realm is required

  // rename-context: the current context follows the new name.
  EXPECT_EQ(h.ok({"settings", "rename-context", "tok", "tokens", "-r", "r2"}), "Context 'tok' renamed to 'tokens'\n");
  cfg = h.cfg();
  EXPECT_FALSE(cfg["realms"]["r2"]["contexts"].contains("tok"));
  EXPECT_EQ(cfg["realms"]["r2"]["contexts"]["tokens"]["access_token"], "AT");
  EXPECT_EQ(cfg["realms"]["r2"]["current-context"], "tokens");
  h.ok({"settings", "rename-context", "c3", "c3", "-r", "r2"});  // to itself: nothing lost
  EXPECT_EQ(h.cfg()["realms"]["r2"]["contexts"]["c3"]["user"], "carol");
  h.ok({"settings", "rename-context", "c3", "c1", "-r", "r2"});  // replaces c1
  EXPECT_EQ(h.cfg()["realms"]["r2"]["contexts"]["c1"]["user"], "carol");
  EXPECT_EQ(h.cfg()["realms"]["r2"]["current-context"], "tokens");
  expect_refused(h, {"settings", "rename-context", "c3", "x", "-r", "r2"}, "Context 'c3' not found");
  expect_refused(h, {"settings", "rename-context", "c1", "x", "-r", "nope"}, "Realm 'nope' not found");

  // delete-context without --realm needs the context in every realm.
  h.ok({"settings", "set-context", "r2", "-n", "only2", "-u", "u", "-p", "p"});
  expect_refused(h, {"settings", "delete-context", "only2"}, "Context 'only2' not found");
  EXPECT_EQ(h.ok({"settings", "delete-context", "c1"}), "Context 'c1' deleted\n");
  cfg = h.cfg();
  EXPECT_FALSE(cfg["realms"]["r1"]["contexts"].contains("c1"));
  EXPECT_FALSE(cfg["realms"]["r2"]["contexts"].contains("c1"));
  EXPECT_EQ(h.ok({"settings", "delete-context", "only2", "-r", "r2"}), "Context 'only2' deleted\n");
  expect_refused(h, {"settings", "delete-context", "only2", "-r", "r2"}, "Context 'only2' not found");
  expect_refused(h, {"settings", "delete-context", "x", "-r", "nope"}, "Realm 'nope' not found");
}

TEST(SettingsContexts, DeletingTheCurrentContextNeedsDashCToRecover) {
  Home h;
  h.write(TWO_REALMS_YAML);
  h.ok({"settings", "delete-context", "c1", "-r", "r1"});
  EXPECT_EQ(h.cfg()["realms"]["r1"]["current-context"], "c1");  // left as it was
  auto r = h.run({"settings", "current-realm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: context 'c1' not found for realm 'r1'\n");
  h.ok({"-c", "tok", "settings", "use-context", "tok", "-r", "r1"});
  EXPECT_EQ(h.ok({"settings", "current-realm"}), "r1\n");

  // With no realm at all there is nothing to delete.
  Home empty;
  expect_refused(empty, {"settings", "delete-context", "c1"}, "Context 'c1' not found");
}

TEST(SettingsListing, SecretsAreMaskedUnlessAsked) {
  Home h;
  h.write(std::string(TWO_REALMS_YAML) + R"(password: top-pw
access_token: top-at
user: top-user
repositories:
  main: {driver: nginx, url: http://repo, auth: [ruser, rpass]}
  open: {driver: fs, url: /srv/repo}
)");
  // list-realms as YAML (the default) and as JSON, in file order.
  auto yaml_out = h.ok({"settings", "list-realms"});
  Json realms = zandrel::yaml_load(yaml_out);
  EXPECT_TRUE(same(realms["r1"]["contexts"]["c1"], R"({"user": "*", "password": "*"})"));
  // Token-only contexts show user and password too.
  EXPECT_TRUE(same(realms["r1"]["contexts"]["tok"],
                   R"({"access_token": "*", "refresh_token": "*", "user": "*", "password": "*"})"));
  EXPECT_FALSE(contains(yaml_out, "secret-pw"));
  auto json_out = h.ok({"settings", "list-realms", "-o", "JSON"});
  EXPECT_TRUE(same(realms, json_out));
  EXPECT_LT(json_out.find("\"r1\""), json_out.find("\"r2\""));
  EXPECT_TRUE(contains(json_out, "\n  \"r1\": {\n    \"endpoint\": \"http://one\",\n")) << json_out;
  auto sensitive = Json::parse(h.ok({"settings", "list-realms", "-o", "json", "--show-sensitive"}));
  EXPECT_EQ(sensitive["r1"]["contexts"]["c1"]["password"], "secret-pw");
  EXPECT_FALSE(sensitive["r1"]["contexts"]["tok"].contains("user"));
  EXPECT_EQ(h.run({"settings", "list-realms", "-o", "table"}).status, 2);

  // repo list
  Json repos = zandrel::yaml_load(h.ok({"settings", "repo", "list"}));
  EXPECT_TRUE(same(repos["main"]["auth"], R"(["*", "*"])"));
  EXPECT_FALSE(repos["open"].contains("auth"));
  repos = Json::parse(h.ok({"settings", "repo", "list", "-o", "json", "--show-sensitive"}));
  EXPECT_TRUE(same(repos["main"]["auth"], R"(["ruser", "rpass"])"));

  // view masks every credential; --raw shows the file's content as it is.
  auto view = h.ok({"settings", "view"});
  Json shown = zandrel::yaml_load(view);
  EXPECT_EQ(shown["password"], "*");
  EXPECT_EQ(shown["access_token"], "*");
  EXPECT_EQ(shown["user"], "top-user");
  EXPECT_EQ(shown["realms"]["r1"]["contexts"]["c1"]["password"], "*");
  EXPECT_TRUE(same(shown["repositories"]["main"]["auth"], R"(["*", "*"])"));
  for (const char* secret : {"secret-pw", "top-pw", "top-at", "rpass", "AT", "RT"})
    EXPECT_FALSE(std::regex_search(view, std::regex(std::string("\\b") + secret + "\\b"))) << secret;
  auto raw = h.ok({"settings", "view", "--raw"});
  EXPECT_TRUE(same(zandrel::yaml_load(raw), h.cfg().dump()));
  EXPECT_LT(raw.find("access_token"), raw.find("current-realm"));  // sorted keys
  // The view never writes.
  EXPECT_TRUE(contains(h.text(), "{user: alice, password: secret-pw}"));
}

TEST(SettingsListing, EmptyConfigurationAndNonAsciiText) {
  Home h;
  EXPECT_EQ(h.ok({"settings", "list-realms", "-o", "json"}), "{}\n");
  EXPECT_EQ(h.ok({"settings", "repo", "list"}), "{}\n");
  EXPECT_EQ(h.ok({"settings", "view"}), "{}\n");
  h.ok({"settings", "set-realm", "r1", "-e", "http://ex.test/é", "-m", "city=Zürich"});
  auto out = h.ok({"settings", "list-realms", "-o", "json"});
  EXPECT_TRUE(contains(out, "http://ex.test/\\u00e9")) << out;
  EXPECT_TRUE(contains(out, "Z\\u00fcrich")) << out;
  EXPECT_EQ(h.cfg()["realms"]["r1"]["meta"]["city"], "Zürich");
}

TEST(SettingsRepos, AddReplaceDelete) {
  Home h;
  EXPECT_EQ(h.ok({"settings", "repo", "add", "main", "-d", "nginx", "-u", "http://repo", "--username", "u", "--password", "p"}),
            "repo 'main' set\n");
  EXPECT_TRUE(same(h.cfg()["repositories"]["main"], R"({"driver": "nginx", "url": "http://repo", "auth": ["u", "p"]})"));
  // Replaced whole; auth only with both parts.
  h.ok({"settings", "repo", "add", "main", "-d", "fs", "-u", "/srv", "--username", "u"});
  EXPECT_TRUE(same(h.cfg()["repositories"]["main"], R"({"driver": "fs", "url": "/srv"})"));
  EXPECT_EQ(h.run({"settings", "repo", "add", "x", "-d", "fs"}).status, 2);  // --url required
  EXPECT_EQ(h.ok({"settings", "repo", "delete", "main"}), "repo 'main' deleted\n");
  EXPECT_TRUE(h.cfg()["repositories"].empty());
  expect_refused(h, {"settings", "repo", "delete", "main"}, "repo 'main' not found");
}

TEST(SettingsKeys, SetGetUnset) {
  Home h;
  h.write("realms: {}\nschema_version: 1\ncheck_updates: false\nmeta: {a: [1, 'x']}\n");
  EXPECT_EQ(h.ok({"settings", "set", "ttl", "900"}), "Set ttl to 900\n");
  EXPECT_EQ(h.cfg()["ttl"], "900");  // always a text
  EXPECT_TRUE(contains(h.text(), "ttl: '900'")) << h.text();
  EXPECT_EQ(h.ok({"settings", "get", "ttl"}), "900\n");
  EXPECT_EQ(h.ok({"settings", "get", "schema_version"}), "1\n");
  EXPECT_EQ(h.ok({"settings", "get", "check_updates"}), "False\n");
  EXPECT_EQ(h.ok({"settings", "get", "meta"}), "{'a': [1, 'x']}\n");
  h.ok({"settings", "set", "endpoint", "http://e x"});
  EXPECT_EQ(h.ok({"settings", "get", "endpoint"}), "http://e x\n");

  EXPECT_EQ(h.ok({"settings", "unset", "ttl"}), "Unset ttl\n");
  EXPECT_FALSE(h.cfg().contains("ttl"));
  expect_refused(h, {"settings", "unset", "ttl"}, "Key 'ttl' not found in config");
  expect_refused(h, {"settings", "get", "ttl"}, "Key 'ttl' not found in config");
}

TEST(SettingsKeys, StoredTtlReachesTheRootCommand) {
  // A text lifetime is read as a number at start-up; a bad one stops it.
  Home h;
  h.ok({"settings", "set", "ttl", "900"});
  h.ok({"settings", "current-realm"});
  h.ok({"settings", "set", "ttl", "soon"});
  auto r = h.run({"settings", "current-realm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "ttl")) << r.out;
}

TEST(SettingsInit, ScriptedAnswers) {
  Home h;
  // Defaults everywhere; a blank answer and an empty hidden one are asked again.
  auto r = h.run({"settings", "init"}, "\n\n\n\n\n   \n\nn\n  alice \n\n pass word \n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string path = h.cfg_path().string();
  EXPECT_EQ(r.out, "Config saved to '" + path + "'\n");
  for (const char* q : {"Create config file '", "Realm name [default-realm]: ", "Endpoint [http://localhost:11010]: ",
                        "Check for updates on startup? [Y/n]: ", "Skip TLS certificate verification? [y/N]: ",
                        "Context name [default]: ", "Use access token authentication? [y/N]: ", "User: ", "Password: "})
    EXPECT_TRUE(contains(r.err, q)) << q << "\n" << r.err;
  // One complaint for the blank context name, one for the empty password.
  size_t complaints = 0;
  for (size_t pos = 0; (pos = r.err.find("Value cannot be empty. Please try again.\n", pos)) != std::string::npos; ++pos)
    ++complaints;
  EXPECT_EQ(complaints, 2u) << r.err;
  EXPECT_TRUE(same(h.cfg(), R"({
    "current-realm": "default-realm",
    "realms": {"default-realm": {
      "check_updates": true,
      "contexts": {"default": {"password": " pass word ", "user": "alice"}},
      "current-context": "default",
      "endpoint": "http://localhost:11010",
      "skip_tls_verify": false}},
    "schema_version": 1})"));
  EXPECT_EQ(mode_of(h.cfg_path()), 0600u);

  // Overwriting asks first; "no" (the default) leaves the file untouched.
  std::string before = h.text();
  r = h.run({"settings", "init"}, "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Config initialization cancelled\n");
  EXPECT_TRUE(contains(r.err, "Config file '" + path + "' already exists. Overwrite it? [y/N]: "));
  EXPECT_EQ(h.text(), before);

  // "yes" replaces the whole file, here with token authentication.
  h.ok({"settings", "set", "extra", "x"});
  r = h.run({"settings", "init"}, "y\n prod \nhttps://api.example\nn\ny\nops\ny\n AT \nRT\n");
  ASSERT_EQ(r.status, 0) << r.err;
  Json cfg = h.cfg();
  EXPECT_FALSE(cfg.contains("extra"));
  EXPECT_EQ(cfg["current-realm"], "prod");
  EXPECT_EQ(cfg["realms"]["prod"]["check_updates"], false);
  EXPECT_EQ(cfg["realms"]["prod"]["skip_tls_verify"], true);
  EXPECT_EQ(cfg["realms"]["prod"]["current-context"], "ops");
  EXPECT_TRUE(same(cfg["realms"]["prod"]["contexts"]["ops"], R"({"access_token": " AT ", "refresh_token": "RT"})"));
}

TEST(SettingsInit, CancelAbortAndOtherPaths) {
  Home h;
  auto r = h.run({"settings", "init"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Config initialization cancelled\n");
  EXPECT_FALSE(fs::exists(h.cfg_path()));

  // End of input half way: aborted, nothing written.
  r = h.run({"settings", "init"}, "y\nrealm\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Aborted!")) << r.err;
  EXPECT_FALSE(fs::exists(h.cfg_path()));

  // --config names the target.
  fs::path other = h.home / "elsewhere" / "my.yaml";
  r = h.run({"--config", other.string(), "settings", "init"}, "\nr\n\n\n\n\n\nu\np\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config saved to '" + other.string() + "'\n");
  EXPECT_EQ(zandrel::yaml_load(read_file(other))["current-realm"], "r");
  EXPECT_FALSE(fs::exists(h.cfg_path()));
}

TEST(SettingsFiles, ConfigOptionAndWriteFailures) {
  Home h;
  h.binary = true;
  // Every command works on the --config file.
  fs::path other = h.home / "other.yaml";
  auto r = h.run({"--config", other.string(), "settings", "set-realm", "r", "-e", "http://r"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zandrel::yaml_load(read_file(other))["current-realm"], "r");
  EXPECT_FALSE(fs::exists(h.cfg_path()));

  // An empty --config loads nothing, so it must not replace the default file.
  h.ok({"settings", "set", "keep", "me"});
  std::string before = h.text();
  r = h.run({"--config", "", "settings", "set", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error writing settings: ")) << r.err;
  EXPECT_EQ(h.text(), before);

  // A target whose folder cannot be made (a file stands in the way).
  write_file(h.home / "blocker", "x");
  r = h.run({"--config", (h.home / "blocker" / "cfg.yaml").string(), "settings", "set", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Error writing settings: ")) << r.err;
  EXPECT_EQ(read_file(h.home / "blocker"), "x");

  // A folder that cannot be written: the error, the old file, no leftovers.
  if (geteuid() != 0) {
    fs::permissions(h.cfg_path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    r = h.run({"settings", "set", "a", "b"});
    fs::permissions(h.cfg_path().parent_path(), fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Error writing settings: ")) << r.err;
    EXPECT_EQ(h.text(), before);
    EXPECT_TRUE(tmp_files(h.home.path()).empty());
  }
}

TEST(SettingsFiles, ConcurrentWritersLeaveOneValidFile) {
  Home h;
  h.binary = true;
  h.ok({"settings", "set-realm", "r1", "-e", "http://one"});
  // Fifty writers at once, each setting the same key to its own value.
  std::string script = "for i in $(seq 1 50); do \"$ZANDREL\" settings set shared v$i >/dev/null 2>>\"$HOME/errors\" & done; wait";
  RunOptions o;
  o.env = {{"HOME", h.home.path().string()}, {"ZANDREL", zandrel_binary().string()}, {"NO_COLOR", "1"}};
  auto r = run_program({"sh", "-c", script}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(h.home / "errors"), "");
  Json cfg = h.cfg();
  std::string value = cfg["shared"].get<std::string>();
  EXPECT_TRUE(std::regex_match(value, std::regex("v([1-9]|[1-4][0-9]|50)"))) << value;
  EXPECT_EQ(cfg["realms"]["r1"]["endpoint"], "http://one");
  EXPECT_EQ(mode_of(h.cfg_path()), 0600u);
  EXPECT_TRUE(tmp_files(h.home.path()).empty());
}

TEST(SettingsHelp, GroupListsItsCommands) {
  Home h;
  auto out = h.ok({"settings", "--help"});
  EXPECT_TRUE(contains(out, "Modify zandrel settings files"));
  for (const char* c : {"view", "current-realm", "use-realm", "list-realms", "set-realm", "delete-realm", "repo", "set",
                        "unset", "get", "set-context", "use-context", "delete-context", "rename-context", "init"})
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n  ") + c + " "))) << c;
  out = h.ok({"settings", "repo", "--help"});
  EXPECT_TRUE(contains(out, "Manage repository entries in the settings file"));
  out = h.ok({"settings", "set-realm", "--help"});
  EXPECT_TRUE(contains(out, "Arbitrary key=value metadata for the realm"));
}

TEST(SettingsText, InputThatIsNotUtf8IsRefusedBeforeWriting) {
  Home h;
  h.binary = true;
  h.write(TWO_REALMS_YAML);
  const std::string before = h.text();
  struct Case { std::vector<std::string> args; std::string option; } cases[] = {
      {{"settings", "set-context", "r1", "-n", "c", "-u", "u", "-p", "p\xe4ss", "--current"}, "--password"},
      {{"settings", "set-context", "r1", "-n", "c\xff", "-u", "u", "-p", "p"}, "--name"},
      {{"settings", "set", "k\xff", "v"}, "KEY"},
      {{"settings", "set", "k", "v\xc0\x80"}, "VALUE"},
      {{"settings", "set-realm", "r3", "-e", "http://x", "-m", "city=Z\xfcrich"}, "--meta"},
      {{"settings", "repo", "add", "web", "-d", "nginx", "-u", "http://h/\xe9"}, "--url"},
      {{"settings", "rename-context", "c1", "c\xe9", "-r", "r1"}, "NEW-CONTEXT"},
      // Global options reach requests and the token cache.
      {{"-u", "u\xff", "settings", "view"}, "--user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Invalid value for '" + c.option + "': the text is not valid UTF-8.")) << r.err;
    EXPECT_EQ(h.text(), before);
  }
  // Prompted answers are asked again.
  auto r = h.run({"settings", "init"}, "y\nr\xe4\nr\n\n\n\n\n\nu\np\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Value is not valid UTF-8 text. Please try again.")) << r.err;
  EXPECT_EQ(h.cfg()["current-realm"], "r");
}

TEST(SettingsText, HandEditedFileThatIsNotUtf8) {
  Home h;
  h.binary = true;
  h.write(std::string(TWO_REALMS_YAML) + "note: caf\xe9\n");
  const std::string path = h.cfg_path().string();
  // Other commands stop with one line naming the file and the line.
  auto r = h.run({"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Error reading settings: " + path + ", line 15: the text is not valid UTF-8\n");

  // The settings commands read it with a warning, show the bytes as escapes
  // and keep them byte for byte on saving.
  r = h.run({"settings", "get", "note"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "caf\\xe9\n");
  EXPECT_TRUE(contains(r.err, "Warning: " + path + ", line 15: the text is not valid UTF-8")) << r.err;
  EXPECT_TRUE(contains(h.ok({"settings", "view", "--raw"}), "note: caf\\xe9"));
  h.ok({"settings", "set-context", "r2", "-n", "c2", "-u", "u", "-p", "p"});
  EXPECT_TRUE(contains(h.text(), "note: caf\xe9\n")) << h.text();
  // Removing the bad value repairs the file for every command.
  h.ok({"settings", "unset", "note"});
  EXPECT_EQ(h.run({"version"}).status, 0);
  EXPECT_EQ(h.cfg()["realms"]["r2"]["contexts"]["c2"]["user"], "u");
}
