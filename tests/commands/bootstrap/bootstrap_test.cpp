// `bootstrap` in process (and once through the real binary): element
// inventories from a local repository or a real nginx, the realm registered
// with the simulator's ecosystem service, the stand made through the fake
// virsh and sudo with real qemu-img and genisoimage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>

#include "core_repository.hpp"
#include "fake_libvirt.hpp"
#include "nginx_autoindex.hpp"
#include "realm_home.hpp"
#include "run_cli.hpp"
#include "utils/yaml.hpp"

using testing_support::AutoindexNginx;
using testing_support::FakeLibvirt;
using testing_support::RealmHome;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A repository holding core and ecosystem_realm 1.0.0, a stand pool, and a
// home whose configuration names the simulator's realm `sim`.
struct Bootstrap {
  // Members are built in declaration order, so tmp exists before repo is made inside it by
  // make_core_repository.
  FakeLibvirt lv;
  RealmHome home;
  TempDir tmp;
  fs::path repo = testing_support::make_core_repository(tmp.path());

  // Every test starts with the storage pool already added to lv.
  Bootstrap() { lv.add_pool(); }

  // In process; `run_binary` for the end-to-end run.
  RunResult run(std::vector<std::string> args, RunOptions opts = {}) const {
    // Prepends the command name so callers pass only its options; args is taken by value, so the
    // caller's vector is left as it was.
    args.insert(args.begin(), "bootstrap");
    return home.run_in_process(args, opts);
  }
  RunResult run_binary(std::vector<std::string> args, RunOptions opts = {}) const {
    args.insert(args.begin(), "bootstrap");
    return home.run(args, opts);
  }
  // The usual core-mode run against the simulator's ecosystem service.
  RunResult core(std::vector<std::string> extra = {}) const {
    // Local repository path as the inventory, core mode, and the simulator as the ecosystem
    // endpoint; extra options are appended after these.
    std::vector<std::string> args{"-i", repo.string(), "-m", "core", "--ecosystem-endpoint", home.sim().url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Names of the domains FakeLibvirt stores, taken from the .xml files in its domains directory
  // with the extension removed ("vm-x.xml" gives "vm-x"); if the directory is missing the list is
  // empty.
  std::vector<std::string> domains() const {
    std::vector<std::string> out;
    if (fs::exists(lv.dir() / "domains"))
      for (auto& e : fs::directory_iterator(lv.dir() / "domains"))
        if (e.path().extension() == ".xml") out.push_back(e.path().stem().string());
    return out;
  }
  // Reads the home's zandrelctl.yaml through zandrel::yaml_load and parses its dump as JSON, so it
  // can be compared with json values.
  json config() const { return json::parse(zandrel::yaml_load(read_file(home.home() / ".zandrel/zandrelctl.yaml")).dump()); }
  // spec.json of the config drive of the stand's (only) domain.
  json spec_json() const {
    // EXPECT rather than ASSERT: with no domain, d.at(0) then throws std::out_of_range and the
    // test ends on that exception.
    auto d = domains();
    EXPECT_EQ(d.size(), 1u);
    auto iso = lv.dir() / "config-drives" / (d.at(0) + "-config-drive.iso");
    // Extracts /spec.json from the domain's config drive ISO, using its Joliet names (-J), and
    // prints it to standard output for parsing.
    auto r = run_program({"isoinfo", "-i", iso.string(), "-J", "-x", "/spec.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(BootstrapCore, BringsUpTheStandRegistersTheRealmAndPrintsTheSummary) {
  Bootstrap b;
  // The "secrets" subdirectory does not exist yet, so the run must create the file's parent
  // directory.
  auto pw_file = b.tmp / "secrets/admin.txt";
  auto r = b.core({"--admin-password", "pw-1", "--save-admin-password-file", pw_file.string(), "--elements", "empty"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The stand: networks, one machine of the default profile, its config drive.
  auto domains = b.domains();
  ASSERT_EQ(domains.size(), 1u);
  // The domain name is checked only by its fixed prefix "vm-" and suffix
  // "-zandrel-core-bootstrap".
  EXPECT_TRUE(domains[0].starts_with("vm-") && domains[0].ends_with("-zandrel-core-bootstrap")) << domains[0];
  EXPECT_TRUE(b.lv.has_network_file("zandrel-core-net"));
  EXPECT_TRUE(b.lv.has_network_file("zandrel-core-boot-net"));
  auto xml = b.lv.stored_domain_xml(domains[0]);
  // 2 cores and 2048 of memory belong to the default profile, which the spec below names as
  // "small".
  EXPECT_TRUE(has(xml, ">2</corvane:vcpu>") && has(xml, ">2048</corvane:mem>")) << xml;
  EXPECT_TRUE(has(xml, "<corvane:image uri='http://repo.example/core-1.0.0.qcow2' />")) << xml;

  auto spec = b.spec_json();
  // The first request the simulator saw is the realm registration, and the uuid and secret it sent
  // must be the ones written to the config drive.
  auto registered = b.home.sim().requests().at(0);
  EXPECT_EQ(registered["path"], "/api/ecosystem/v1/realms/");
  EXPECT_EQ(spec["realm_uuid"], registered["body"]["uuid"]);
  EXPECT_EQ(spec["realm_secret"], registered["body"]["secret"]);
  EXPECT_EQ(spec["realm_tokens"], json::object());  // anonymous
  EXPECT_EQ(spec["admin_password"], "pw-1");
  EXPECT_EQ(spec["profile"], "small");
  EXPECT_EQ(spec["ecosystem_endpoint"], b.home.sim().url());
  EXPECT_EQ(spec["disable_telemetry"], false);
  EXPECT_EQ(spec["elements"], json::array({"empty"}));
  EXPECT_EQ(spec["repository"], json::array({"https://elements.zandrel.dev/zandrel-elements/"}));
  EXPECT_EQ(spec["iam"]["default_client_uuid"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(spec["iam"]["default_client_id"], "Zandrel");
  EXPECT_EQ(spec["iam"]["default_client_secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(spec["iam"]["admin_password"], "pw-1");
  auto pub = b.home.home() / ".ssh/zandrel_core.pub";
  // The spec holds the generated public key without the trailing newline that the .pub file ends
  // with.
  EXPECT_EQ(spec["developer_keys"].get<std::string>() + "\n", read_file(pub));
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["ports"][0]["ip"], "10.20.0.2");

  // The password file: exactly the password, owner-only.
  EXPECT_EQ(read_file(pw_file), "pw-1");
  // st_mode & 0777 keeps only the permission bits, which must be read and write for the owner
  // alone.
  struct stat st {};
  ASSERT_EQ(stat(pw_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The realm entry with its admin context; the current realm stays.
  auto cfg = b.config();
  // Bootstrapping adds a realm entry without switching to it; "sim" stays current.
  EXPECT_EQ(cfg["current-realm"], "sim");
  EXPECT_EQ(cfg["realms"]["zandrel-core"],
            json::parse(R"({"check_updates": true, "contexts": {"admin": {"password": "pw-1", "user": "admin"}},
                "current-context": "admin", "endpoint": "http://10.20.0.2/api/core", "local": true,
                "meta": {"cidr": "10.20.0.0/22"}, "skip_tls_verify": true})"));

  // What the user sees: the status lines and the summary panel.
  EXPECT_TRUE(has(r.out, "Registering realm in ecosystem...")) << r.out;
  EXPECT_TRUE(has(r.out, "Launching Zandrel installation 'zandrel-core'...")) << r.out;
  EXPECT_FALSE(has(r.out, "Launched Zandrel installation")) << r.out;  // the status line silences the log
  // Each panel row starts with the box edge and a label padded to one width. The trailing space
  // keeps a value from matching as the prefix of a longer one.
  for (const std::string& line : std::vector<std::string>
       {"│ Realm            zandrel-core ", "│ Username         admin ", "│ Password         saved to " + pw_file.string() + " ",
        "│ Connection       ssh ubuntu@10.20.0.2 ", "│ SSH private key  " + (b.home.home() / ".ssh/zandrel_core").string() + " ",
        "│ SSH public key   " + pub.string() + " ",
        "│ Settings         Realm 'zandrel-core' saved to ~/.zandrel/zandrelctl.yaml "})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  EXPECT_TRUE(has(r.out, " Zandrel Bootstrap Summary ")) << r.out;
  EXPECT_TRUE(b.lv.sudo_calls().size() > 0);
  // The first sudo call, "-n true", checks for sudo rights without prompting before anything else
  // is run.
  EXPECT_EQ(b.lv.sudo_calls().at(0), "-n true");
}

TEST(BootstrapCore, ASecondRunLeavesTheStandUnlessForcedAndNeverRewritesThePasswordFile) {
  Bootstrap b;
  auto pw_file = b.tmp / "admin.txt";
  // The first run saves "first" to the password file; the later runs check that this file is never
  // rewritten.
  ASSERT_EQ(b.core({"--admin-password", "first", "--save-admin-password-file", pw_file.string()}).status, 0);
  auto first = b.domains();

  // Without --force the stand stays; the realm entry is still written.
  auto r = b.core({"--admin-password", "second"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Without --force the machine from the first run stays; with only one domain, the two lists can
  // be compared directly.
  EXPECT_EQ(b.domains(), first);
  // No machine was started, so no Connection row is shown, yet the Settings row shows the realm
  // entry was still written.
  EXPECT_FALSE(has(r.out, "│ Connection")) << r.out;
  EXPECT_TRUE(has(r.out, "│ Settings")) << r.out;
  // The realm had contexts: they stay.
  EXPECT_EQ(b.config()["realms"]["zandrel-core"]["contexts"]["admin"]["password"], "first");

  r = b.core({"--force", "--admin-password", "third", "--save-admin-password-file", pw_file.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(b.domains().size(), 1u);
  // The forced run replaced the domain with one of a different name.
  EXPECT_NE(b.domains(), first);
  EXPECT_EQ(b.spec_json()["admin_password"], "third");
  // The file still holds "first" although the forced run used "third" and named the same file.
  EXPECT_EQ(read_file(pw_file), "first");
  // Not in the file, so the password is shown.
  EXPECT_TRUE(has(r.out, "│ Password         third ")) << r.out;
}

TEST(BootstrapCore, AFailingLibvirtStepRemovesTheStandAndWritesNoRealm) {
  Bootstrap b;
  // Makes FakeLibvirt fail the "virsh start" step; the run must then remove the domain and the
  // network it had made, and must not add a realm entry.
  b.lv.fail("start");
  auto r = b.core();
  EXPECT_EQ(r.status, 1);
  // The error quotes the failing command as a list.
  EXPECT_TRUE(has(r.out, "Error: Command failed: ['sudo', 'virsh', 'start'")) << r.out << r.err;
  EXPECT_TRUE(b.domains().empty());
  EXPECT_FALSE(b.lv.has_network_file("zandrel-core-net"));
  EXPECT_FALSE(b.config()["realms"].contains("zandrel-core"));

  // Without sudo rights nothing is made.
  b.lv.fail("");
  b.lv.deny_sudo();
  r = b.core();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Sudo privileges are required to proceed.")) << r.out;
  // The abort message is searched in both streams together, because the test does not depend on
  // which stream it goes to.
  EXPECT_TRUE(has(r.err + r.out, "Failed to obtain sudo privileges. Aborting.")) << r.out << r.err;
  EXPECT_TRUE(b.domains().empty());
}

TEST(BootstrapCore, RealmSpecGivesTheIdentityWithoutRegistering) {
  Bootstrap b;
  // The spec supplies the whole identity (uuid, secret, tokens, endpoint, password, telemetry and
  // key), so nothing is registered.
  write_file(b.tmp / "realm_spec.json", R"({"realm_uuid": "r-1", "realm_secret": "s-1", "realm_tokens": {},
      "ecosystem_endpoint": "http://eco.example", "admin_password": "from-spec", "disable_telemetry": true,
      "ssh_public_key": "ssh-ed25519 AAAA spec@key"})");
  auto r = b.run({"-i", b.repo.string(), "-m", "core", "--realm-spec", (b.tmp / "realm_spec.json").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Using pre-assigned realm identity from the realm spec"));
  EXPECT_TRUE(b.home.sim().requests().empty());
  auto spec = b.spec_json();
  EXPECT_EQ(spec["realm_uuid"], "r-1");
  EXPECT_EQ(spec["realm_secret"], "s-1");
  EXPECT_EQ(spec["admin_password"], "from-spec");
  EXPECT_EQ(spec["ecosystem_endpoint"], "http://eco.example");
  EXPECT_EQ(spec["disable_telemetry"], true);
  EXPECT_EQ(spec["developer_keys"], "ssh-ed25519 AAAA spec@key");
  // The key comes from the spec as text, so the panel shows it directly; no key pair is generated,
  // so there is no private key row.
  EXPECT_TRUE(has(r.out, "│ SSH public key  ssh-ed25519 AAAA spec@key ")) << r.out;
  EXPECT_FALSE(has(r.out, "SSH private key")) << r.out;
}

TEST(BootstrapCore, OrganisationTokenAndGivenKeys) {
  Bootstrap b;
  // Seeds the simulator's ecosystem with an organization token "org-1", the one the run below
  // passes.
  b.home.sim().post("/__sim/seed", json::parse(R"({"records": {"/api/ecosystem/v1/organization_tokens/": [
      {"name": "acme", "token": "org-1"}]}})"));
  // a.pub has surrounding spaces and a trailing newline, while b.pub has neither. The expected
  // developer_keys "ssh-ed25519 AAAA a@host\nssh-ed25519 BBBB b@host\n" shows each key trimmed,
  // ended with a newline and joined in the order given.
  write_file(b.tmp / "a.pub", "  ssh-ed25519 AAAA a@host \n");
  write_file(b.tmp / "b.pub", "ssh-ed25519 BBBB b@host");
  auto r = b.run({"-i", b.repo.string(), "-m", "core", "--ecosystem-endpoint", b.home.sim().url(), "--org-token", "org-1",
             "--ssh-public-key", (b.tmp / "a.pub").string(), "--ssh-public-key", (b.tmp / "b.pub").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto spec = b.spec_json();
  // A valid organization token makes the registration return tokens; only the access token's
  // prefix is checked.
  EXPECT_TRUE(spec["realm_tokens"]["access_token"].get<std::string>().starts_with("eco-access-"));
  EXPECT_EQ(spec["developer_keys"], "ssh-ed25519 AAAA a@host\nssh-ed25519 BBBB b@host\n");
  EXPECT_TRUE(has(r.out, "│ SSH public key  " + (b.tmp / "a.pub").string() + ", " + (b.tmp / "b.pub").string()));
  // Given keys mean no key pair is generated in ~/.ssh.
  EXPECT_FALSE(fs::exists(b.home.home() / ".ssh/zandrel_core"));

  // A rejected token ends the run before any machine or realm entry.
  r = b.run({"-i", b.repo.string(), "-m", "core", "--ecosystem-endpoint", b.home.sim().url(), "--name", "other",
             "--org-token", "stale"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err + r.out, "Invalid or expired organization token")) << r.out << r.err;
  EXPECT_FALSE(b.config()["realms"].contains("other"));
  // --no-registration registers anonymously.
  r = b.run({"-i", b.repo.string(), "-m", "core", "--ecosystem-endpoint", b.home.sim().url(), "--name", "anon",
             "--org-token", "stale", "--no-registration"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(b.home.sim().requests().back()["headers"].contains("Authorization"));
}

TEST(BootstrapInput, RefusedBeforeAnyMachineIsMade) {
  Bootstrap b;
  // Each call writes its text to a new numbered file (spec-1.json, spec-2.json, ...), so no two
  // cases share a spec. All of them are written while the case list is built, before any run.
  int specs = 0;
  auto spec = [&](const std::string& text) {
    auto path = b.tmp / ("spec-" + std::to_string(++specs) + ".json");
    write_file(path, text);
    return path.string();
  };
  // A complete spec, used only in cases where some other rule refuses the run; an empty
  // realm_tokens object counts as present.
  const std::string good = R"({"realm_uuid": "u", "realm_secret": "s", "realm_tokens": {}, "ecosystem_endpoint": "e",
                               "admin_password": "p"})";
  // A minimal stand file, used only to show that a stand spec is refused in the default element
  // mode.
  write_file(b.tmp / "stand.yaml", "name: x\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string repo = b.repo.string();
  std::vector<Case> cases{
      {{}, 2, "No inventory specified"},
      {{"-i", repo, "-m", "core", "--core-ip", "10.30.0.5"}, 2, "Core IP is not in the main network"},
      {{"-i", repo, "-m", "custom"}, 2, "Unknown launch mode custom"},
      {{"-i", repo, "-s", (b.tmp / "stand.yaml").string()}, 2, "Stand spec is not supported in 'element' mode"},
      {{"-i", repo, "--realm-spec", spec(good)}, 2, "--realm-spec is only supported in 'core' launch mode"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec(good), "--org-token", "t"}, 2,
       "--realm-spec cannot be combined with --org-token or --no-registration"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec(R"({"version": 2})")}, 2, "Unsupported realm spec version: 2"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec("[1]")}, 2, "must be a JSON object"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec("{not json")}, 2, "is not a valid JSON file: "},
      {{"-i", repo, "-m", "core", "--realm-spec",
        spec(R"({"realm_uuid": "u", "realm_secret": "", "realm_tokens": {}, "ecosystem_endpoint": "e", "admin_password": ""})")},
       2, "misses required keys: realm_secret, admin_password"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec(R"({"realm_uuid": "u", "realm_secret": "s", "realm_tokens": null,
         "ecosystem_endpoint": "e", "admin_password": "p"})")},
       2, "misses required keys: realm_tokens"},
      {{"-i", (b.tmp / "no-repo").string(), "-m", "core"}, 1, "Error: "},
  };
  for (const auto& c : cases) {
    auto r = b.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.message)) << c.message << "\n" << r.out << r.err;
  }
  // After every refusal nothing was made: no domain, no sudo call and no request.
  EXPECT_TRUE(b.domains().empty());
  EXPECT_TRUE(b.lv.sudo_calls().empty());
  EXPECT_TRUE(b.home.sim().requests().empty());
}

TEST(BootstrapInventories, DownloadedOnceIntoTheCache) {
  Bootstrap b;
  // Serves the repository directory over HTTP with directory listings, so the inventory is
  // downloaded rather than read from a local path.
  AutoindexNginx nginx(b.repo);
  const std::string base = nginx.url("/zandrel-elements/");
  // With a bare version as the inventory, both elements are fetched from the --repository base
  // into ~/.cache/zandrel/zandrel-elements/<element>/<version>.
  auto r = b.run({"-i", "1.0.0", "-r", base, "--download-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Element inventories are downloaded and cached. Exiting (--download-only).")) << r.out;
  auto cache = b.home.home() / ".cache/zandrel/zandrel-elements";
  EXPECT_TRUE(fs::exists(cache / "core/1.0.0/inventory.json"));
  EXPECT_TRUE(fs::exists(cache / "core/1.0.0/images/core.qcow2"));
  EXPECT_TRUE(fs::exists(cache / "ecosystem_realm/1.0.0/manifests/realm.yaml"));

  // An address of a version directory: only its version counts, the base comes from --repository.
  r = b.run({"-i", "http://elsewhere.invalid/x/core/1.0.0/", "-r", base, "--download-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Using cached inventory from " + (cache / "core/1.0.0").string())) << r.out;
  EXPECT_TRUE(has(r.out, "Using cached inventory from " + (cache / "ecosystem_realm/1.0.0").string())) << r.out;

  // A version the repository lacks for one of the two elements.
  fs::remove_all(b.repo / "zandrel-elements/ecosystem_realm");
  // ecosystem_realm no longer exists in the repository, so version 2.0.0 fails, and nothing is
  // left in the cache for it.
  r = b.run({"-i", "2.0.0", "-r", base, "--download-only"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(fs::exists(cache / "ecosystem_realm/2.0.0"));
}

TEST(BootstrapElement, LaunchesOneMachineAndWaitsForItsAddress) {
  Bootstrap b;
  // --no-wait returns right after launch; in element mode the main network is given a DHCP
  // section.
  auto r = b.run({"-i", b.repo.string(), "--no-wait"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(b.domains().size(), 1u);
  EXPECT_TRUE(has(b.lv.network_xml("zandrel-core-net"), "<dhcp>")) << b.lv.network_xml("zandrel-core-net");
  EXPECT_TRUE(has(r.out, "Launched zandrel element zandrel-core")) << r.out;
  EXPECT_TRUE(b.home.sim().requests().empty());  // no registration in element mode

  // The second run without --force finds the machine running and leaves it; its exit status is not
  // checked.
  r = b.run({"-i", b.repo.string()});
  EXPECT_TRUE(has(r.out, "Zandrel element zandrel-core is already running.")) << r.out;

  // No address ever comes: the wait gives up (pauses shortened a hundredfold).
  r = b.run({"-i", b.repo.string(), "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Destroyed old zandrel element: zandrel-core")) << r.out;
  EXPECT_TRUE(has(r.out, "Waiting for element zandrel-core ... ")) << r.out;
  EXPECT_TRUE(has(r.out, "Timeout after 120 seconds")) << r.out;
}

TEST(BootstrapEndToEnd, TheNewRealmIsListedFromEverySourceAndDeleted) {
  Bootstrap b;
  AutoindexNginx nginx(b.repo);
  // run_binary goes through the real executable, fetching the inventory from nginx by version.
  auto r = b.run_binary({"-i", "1.0.0", "-r", nginx.url("/zandrel-elements/"), "-m", "core", "--ecosystem-endpoint",
                         b.home.sim().url()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The realm uuid is taken from the config drive, because the registration generated it.
  std::string uuid = b.spec_json()["realm_uuid"];

  r = b.home.run({"realms", "list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The ecosystem's record of the registration, and the stand under its configured name.
  EXPECT_TRUE(has(r.out, "│ realm-" + uuid.substr(0, 8) + " │ None ")) << r.out;
  // The exact column padding is part of the match, so changing column widths breaks these checks.
  EXPECT_TRUE(has(r.out, "│ zandrel-core   │ 10.20.0.2 │ local ")) << r.out;
  EXPECT_TRUE(has(r.out, "│ stand          │ 127.0.0.1 │ remote    │ CONNECTED")) << r.out;

  // Deleting by the local name removes the domain and the network; deleting by the uuid then
  // removes the ecosystem's record.
  r = b.home.run_in_process({"realms", "delete", "zandrel-core"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Deleting local realm zandrel-core...")) << r.out;
  EXPECT_TRUE(b.domains().empty());
  EXPECT_FALSE(b.lv.has_network_file("zandrel-core-net"));
  r = b.home.run_in_process({"realms", "delete", uuid});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(b.home.get("/api/ecosystem/v1/realms/").empty());
}

TEST(BootstrapCore, EnvironmentFallbacksNoStartAndNoRealmUpdate) {
  Bootstrap b;
  b.home.sim().post("/__sim/seed", json::parse(R"({"records": {"/api/ecosystem/v1/organization_tokens/": [
      {"name": "acme", "token": "org-env"}]}})"));
  write_file(b.tmp / "k.pub", "ssh-ed25519 KKKK env@key\n");
  // Kept so the check at the end can require --no-update-realm to leave the configuration file
  // byte for byte unchanged.
  const auto before = read_file(b.home.home() / ".zandrel/zandrelctl.yaml");
  RunOptions env;
  // Each variable stands in for an option: INVENTORY for -i, and the others for the options of the
  // same names; the arguments below give no -i.
  env.env = {{"INVENTORY", b.repo.string()},           {"ORG_TOKEN", "org-env"},
             {"ECOSYSTEM_ENDPOINT", b.home.sim().url()}, {"SSH_PUBLIC_KEY", (b.tmp / "k.pub").string()},
             {"DISABLE_TELEMETRY", "1"}};
  // The profile name is matched in any case and stored as "large", which gives 8 cores and 16384
  // of memory. --no-start leaves the domain "shut off".
  auto r = b.run({"-m", "core", "--profile", "LARGE", "--no-start", "--no-update-realm"}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto spec = b.spec_json();
  EXPECT_EQ(spec["disable_telemetry"], true);
  EXPECT_EQ(spec["profile"], "large");
  // The key read from the file keeps its single trailing newline, as with --ssh-public-key.
  EXPECT_EQ(spec["developer_keys"], "ssh-ed25519 KKKK env@key\n");
  EXPECT_TRUE(spec["realm_tokens"]["access_token"].get<std::string>().starts_with("eco-access-"));
  auto xml = b.lv.stored_domain_xml(b.domains().at(0));
  EXPECT_TRUE(has(xml, ">8</corvane:vcpu>") && has(xml, ">16384</corvane:mem>")) << xml;
  EXPECT_EQ(b.lv.domain_state(b.domains().at(0)), "shut off");
  // Nothing started: no connection line; no realm entry asked for: none written.
  EXPECT_FALSE(has(r.out, "│ Connection")) << r.out;
  EXPECT_FALSE(has(r.out, "│ Settings")) << r.out;
  EXPECT_EQ(read_file(b.home.home() / ".zandrel/zandrelctl.yaml"), before);
}

TEST(BootstrapCore, StandSpecFileGivesTheMachines) {
  Bootstrap b;
  // The file's network is named dummy and its bootstrap has no image. The checks below show the
  // command's own networks and the inventory's image are used instead.
  write_file(b.tmp / "stand.yaml", R"(name: zandrel-core
network: {name: dummy, cidr: 10.0.0.0/30}
bootstraps:
  - name: core
    cores: 3
    memory: 3072
    disks: [{size: 12, label: root-volume}, {size: 7, label: data}]
    ports: [{mac: "52:54:00:00:00:0a", ip: 10.20.0.9}, {mac: "52:54:00:00:00:0b", ip: null}]
hypervisors:
  - {network_type: network, network: zandrel-core-net, connection_uri: "qemu+tcp://10.20.0.1/system"}
)");
  auto r = b.core({"-s", (b.tmp / "stand.yaml").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto spec = b.spec_json();
  // The command's networks replace the dummy ones; the inventory's image is used.
  EXPECT_EQ(spec["stand"]["network"]["name"], "zandrel-core-net");
  EXPECT_EQ(spec["stand"]["boot_network"]["name"], "zandrel-core-boot-net");
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["cores"], 3);
  // The image comes from the local repository's core 1.0.0 images, matched by the end of its path.
  EXPECT_TRUE(spec["stand"]["bootstraps"][0]["image"].get<std::string>().ends_with("/core/1.0.0/images/core.qcow2"));

  // A stand that is not valid makes nothing, yet the realm entry and summary follow.
  write_file(b.tmp / "bad.yaml", "name: other\nbootstraps: []\n");
  // A stand with no bootstraps still exits with 0 and adds no domain (the one from the first run
  // remains), yet the realm entry "other" is written with the usual endpoint.
  r = b.core({"--name", "other", "-s", (b.tmp / "bad.yaml").string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(b.domains().size(), 1u);
  EXPECT_EQ(b.config()["realms"]["other"]["endpoint"], "http://10.20.0.2/api/core");
}

TEST(BootstrapHelp, NamesEveryEnvironmentFallback) {
  testing_support::TestIo io;
  // Runs the command line in process, capturing output in io.
  ASSERT_EQ(testing_support::run_cli({"bootstrap", "--help"}, io), 0) << io.err();
  // Wrapping may break a note over lines; compare with the breaks closed up.
  std::string help;
  // Turns every run of whitespace into one space and drops leading whitespace, so "[env var:\n
  // INVENTORY]" becomes "[env var: INVENTORY]".
  for (char c : io.out())
    if (!std::isspace(static_cast<unsigned char>(c)) || (!help.empty() && help.back() != ' ')) help += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  // Each of these variables must appear right after "[env var: " in the help text.
  for (const char* var : {"INVENTORY", "NO_REGISTRATION", "DISABLE_TELEMETRY", "ORG_TOKEN", "ECOSYSTEM_ENDPOINT", "REALM_SPEC",
                          "SSH_PUBLIC_KEY"})
    EXPECT_NE(help.find(std::string("[env var: ") + var), std::string::npos) << var << " in\n" << io.out();
}
