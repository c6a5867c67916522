// `zandrel init` through the real binary: answers on the command line, every
// project the templates can make (checked against the build configuration
// schema, rendered like the build renders manifests, and built), the help
// with its dynamic options, and bad input.
#include <gtest/gtest.h>

#include <set>

#include "commands/initialization/init.hpp"
#include "fake_packer.hpp"
#include "manifest/schema_check.hpp"
#include "test_support.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"
#include "template/template_engine.hpp"

using namespace zandrel;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_zandrel;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

// Answers to every question but the three choices that shape the project.
std::vector<std::string> other_answers(const std::string& name) {
  // Mixes the ways an answer can be given: separate value, --opt=value, a bare flag, and
  // true/false words. The empty item in "typescript,,tsx" is dropped by the time it reaches the
  // build. The description carries template syntax and quotes that must come through verbatim.
  return {"--project-name", name, "--author-name", "Ada", "--author-email", "ada@example.com",
          "--project-url=https://example.com/shop", "--project-systemd-services", "shop-api, shop-worker",
          "--project-python-package-manager", "uv", "--project-node-install-redis", "--project-node-install-nginx=false",
          "--project-node-install-pm2", "true", "--project-node-packages", "typescript,,tsx", "--project-node-user",
          "app", "--manifest-description", "Shop {{ front }}: <all> the 'things'", "--repository",
          "https://elements.example/zandrel-elements", "--pgsql-database-name", "shopdb", "--pgsql-username",
          "shopuser", "--gitlab-zandrel-installations", "stage, prod", "--gitlab-runner-tag", "corvane",
          "--gitlab-deploy-mode", "on_success", "--gitlab-templates-repo", "ci-templates"};
}

class InitTest : public ::testing::Test {
protected:
  void SetUp() override {
    project_ = tmp_ / "shop";
    fs::create_directories(project_);
    fs::create_directories(tmp_ / "home");
  }
  // Prepends the command and --project-dir, runs from the project with a private HOME, and feeds
  // stdin only when input is given.
  RunResult init(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {"init", "--project-dir", project_.string()});
    RunOptions o;
    o.cwd = project_;
    o.input = std::move(input);
    return run_zandrel(tmp_ / "home", args, o);
  }
  // Lists only regular files, relative and sorted; empty directories never appear, so an existing
  // corvane/ alone leaves this list empty.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(project_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), project_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir tmp_;
  fs::path project_;
};

// The manifest template rendered the way the build renders it.
Json render_manifest(const std::string& text, const std::string& image_key) {
  // Supplies only the variables the manifest template reads: name, version, a one-item manifests
  // list, and an images map keyed by image_key; the rendered text is parsed as YAML.
  tmpl::Value vars = tmpl::Value::map();
  vars.set("name", "shop");
  vars.set("version", "1.0.0");
  tmpl::Value manifests = tmpl::Value::list();
  manifests.push_back("shop.yaml.j2");
  vars.set("manifests", manifests);
  tmpl::Value images = tmpl::Value::map();
  images.set(image_key, "urn:images:0000");
  vars.set("images", images);
  return yaml_load(tmpl::render_template(text, vars, "manifest"));
}

// The full matrix: 5 types by 3 pgsql setups by 4 CI choices gives 60 generated projects.
TEST_F(InitTest, EveryCombinationRendersAWorkingProject) {
  Json cfg_schema = yaml_load(read_file(testing_support::source_dir() / "data/zandrel/spec/zandrel_spec.yaml"));
  Json manifest_schema =
      yaml_load(read_file(testing_support::source_dir() / "data/zandrel/spec/base_manifest_spec.yaml"));
  const std::vector<std::string> types = {"generic_project", "python", "node20", "node22", "node24"};
  const std::vector<std::vector<std::string>> infra = {
      {"--enable-pgsql", "false"}, {"--enable-pgsql", "--pgsql-usage-mode", "communal"},
      {"--enable-pgsql", "--pgsql-usage-mode", "own_cluster - Create your own PG cluster"}};
  // Paired by index with infra: nothing with pgsql off (then no "$pgsql" at all), communal_pg for
  // communal, and a cluster resource for own_cluster.
  const std::vector<std::string> infra_marks = {"", "communal_pg", "$pgsql.clusters:"};
  const std::vector<std::string> cicd = {"gitlab", "github", "github+gitlab", "none"};
  for (const auto& type : types) {
    for (size_t i = 0; i < infra.size(); ++i) {
      for (const auto& ci : cicd) {
        SCOPED_TRACE(type + " / " + std::to_string(i) + " / " + ci);
        // A fresh directory for each combination, so files() sees only this run's output.
        fs::remove_all(project_);
        fs::create_directories(project_);
        std::vector<std::string> args = {"--project-type", type, "--ci-cd", ci};
        args.insert(args.end(), infra[i].begin(), infra[i].end());
        auto more = other_answers("shop-app");
        args.insert(args.end(), more.begin(), more.end());
        auto r = init(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        std::vector<std::string> expected = {"corvane/corvane.yaml", "corvane/images/bootstrap.sh",
                                             "corvane/images/install.sh", "corvane/manifests/shop-app.yaml.j2"};
        // Only plain gitlab adds a file; github and github+gitlab produce the same four files as
        // none.
        if (ci == "gitlab") expected.insert(expected.begin(), ".gitlab-ci.yml");
        ASSERT_EQ(files(), expected);

        Json cfg = yaml_load(read_file(project_ / "corvane/corvane.yaml"));
        EXPECT_NO_THROW(validate_yaml(cfg, cfg_schema));
        EXPECT_EQ(cfg["build"]["elements"][0]["manifest"], "manifests/shop-app.yaml.j2");

        std::string raw = read_file(project_ / "corvane/manifests/shop-app.yaml.j2");
        // Before the build renders it, it names its element as plain YAML.
        EXPECT_EQ(yaml_load(raw)["name"], "shop-app");
        // The project name shop-app becomes shop_app as the image key and in the compute set name
        // shop_app_set.
        Json manifest = render_manifest(raw, "shop_app");
        EXPECT_NO_THROW(validate_yaml(manifest, manifest_schema));
        EXPECT_EQ(manifest["version"], "1.0.0");
        EXPECT_EQ(manifest["description"], "Shop {{ front }}: <all> the 'things'");
        EXPECT_EQ(manifest["resources"]["$core.compute.sets"]["shop_app_set"]["disks"][0]["image"],
                  "urn:images:0000");
        if (infra_marks[i].empty()) {
          EXPECT_EQ(raw.find("$pgsql"), std::string::npos);
        } else {
          EXPECT_NE(raw.find(infra_marks[i]), std::string::npos);
        }
        // Both pgsql setups name the database from --pgsql-database-name.
        if (i > 0) {
          EXPECT_NE(raw.find("name: shopdb"), std::string::npos);
        }

        for (const char* script : {"corvane/images/install.sh", "corvane/images/bootstrap.sh"}) {
          // bash -n checks syntax only; the scripts must also have the owner execute bit.
          EXPECT_EQ(run_program({"bash", "-n", (project_ / script).string()}).status, 0) << script;
          EXPECT_NE(fs::status(project_ / script).permissions() & fs::perms::owner_exec, fs::perms::none);
        }
        if (ci == "gitlab") {
          Json pipeline = yaml_load(read_file(project_ / ".gitlab-ci.yml"));
          // "stage, prod" yields one deploy job per installation, with the space trimmed.
          EXPECT_EQ(pipeline["deploy:prod"]["when"], "on_success");
          EXPECT_EQ(pipeline["deploy:stage"]["tags"][0], "corvane");
        }
      }
    }
  }
}

TEST_F(InitTest, OneProjectOfEachTypeBuilds) {
  // A fake packer is placed first on PATH, so the build runs without real image tooling.
  fs::path bin = buildtest::install_fake_packer(tmp_.path());
  for (const std::string type : {"generic_project", "python", "node20", "node22", "node24"}) {
    SCOPED_TRACE(type);
    fs::remove_all(project_);
    fs::create_directories(project_);
    write_file(project_ / "README.md", "shop\n");
    std::vector<std::string> args = {"--project-type", type, "--ci-cd", "none", "--enable-pgsql", "false"};
    auto more = other_answers("shop");
    args.insert(args.end(), more.begin(), more.end());
    ASSERT_EQ(init(args).status, 0);

    // A git repository tagged 1.0.0; that version is what the build output is checked for below.
    RunOptions g;
    g.env["HOME"] = (tmp_ / "home").string();
    g.cwd = project_;
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"git", "init", "-q", "-b", "main"}, {"git", "add", "-A"},
          {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "init"},
          {"git", "tag", "1.0.0"}})
      ASSERT_EQ(run_program(cmd, g).status, 0);

    fs::path out = tmp_ / ("out-" + type);
    RunOptions o;
    o.env["PATH"] = buildtest::path_with(bin);
    o.cwd = project_;
    o.timeout_seconds = 180;
    auto r = run_zandrel(tmp_ / "home", {"build", ".", "--no-validate", "-o", out.string()}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::path element = out / "zandrel-elements/shop/1.0.0";
    EXPECT_TRUE(fs::exists(element / "images/shop.qcow2"));
    Json manifest = yaml_load(read_file(element / "manifests/shop.yaml"));
    EXPECT_EQ(manifest["version"], "1.0.0");
    // The build replaces the image with a URN in the rendered manifest.
    std::string image = manifest["resources"]["$core.compute.sets"]["shop_set"]["disks"][0]["image"];
    EXPECT_TRUE(starts_with(image, "urn:images:")) << image;
  }
  // The packer project got the bootstrap script and the answers.
  std::string hcl = read_file(tmp_ / "project-4/main.pkr.hcl");
  EXPECT_NE(hcl.find("NODE_MAJOR=\"24\""), std::string::npos) << hcl;
  EXPECT_NE(hcl.find("PROJECT_USER=\"app\""), std::string::npos);
  EXPECT_NE(hcl.find("INSTALL_REDIS=\"yes\""), std::string::npos);
  EXPECT_NE(hcl.find("INSTALL_NGINX=\"no\""), std::string::npos);
  EXPECT_NE(hcl.find("NODE_PACKAGES=\"typescript,tsx\""), std::string::npos);
  EXPECT_NE(hcl.find("/opt/shop/bootstrap.sh"), std::string::npos);
}

TEST_F(InitTest, ExistingFilesAreKeptUnlessForced) {
  // "--enable-pgsql=" gives an empty value, and the project then has no pgsql resources, as
  // checked at the end.
  const std::vector<std::string> args = {"--project-type", "node22", "--ci-cd", "gitlab", "--enable-pgsql=",
                                         "--project-name", "shop"};
  auto more = other_answers("shop");
  std::vector<std::string> all = args;
  // Skips the first two answers, the --project-name pair already in args.
  all.insert(all.end(), more.begin() + 2, more.end());
  // An existing corvane/ folder is no conflict.
  fs::create_directories(project_ / "corvane/images");
  ASSERT_EQ(init(all).status, 0);
  write_file(project_ / "corvane/images/install.sh", "mine\n");
  fs::remove(project_ / "corvane/corvane.yaml");
  fs::remove(project_ / ".gitlab-ci.yml");

  // One existing file fails the whole run before anything is written: the two removed files do not
  // return and install.sh keeps its content.
  auto r = init(all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Some files already exist. Use --force to overwrite.\n");
  // Nothing of this run stays: the two removed files did not come back.
  EXPECT_FALSE(fs::exists(project_ / "corvane/corvane.yaml"));
  EXPECT_FALSE(fs::exists(project_ / ".gitlab-ci.yml"));
  EXPECT_EQ(read_file(project_ / "corvane/images/install.sh"), "mine\n");

  // --force overwrites the existing file and writes the missing ones.
  all.push_back("--force");
  r = init(all);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(read_file(project_ / "corvane/images/install.sh"), "mine\n");
  EXPECT_TRUE(fs::exists(project_ / ".gitlab-ci.yml"));
  EXPECT_EQ(read_file(project_ / "corvane/manifests/shop.yaml.j2").find("$pgsql"), std::string::npos);
}

TEST_F(InitTest, BadInputEndsBeforeAnythingIsWritten) {
  // A complete answer set with the given project name, so each case varies one thing.
  auto base = [](std::string name) {
    std::vector<std::string> args = {"--project-type", "python", "--ci-cd", "gitlab", "--enable-pgsql", "false"};
    auto more = other_answers(name);
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {base("../escape"), "Error: Invalid project name '../escape': use letters, digits, '.', '_' and '-', not '/' or '..'\n", ""},
      {base("a/b"), "Error: Invalid project name 'a/b': use letters, digits, '.', '_' and '-', not '/' or '..'\n", ""},
      {base("my app"), "Error: Invalid project name 'my app': use letters, digits, '.', '_' and '-', not '/' or '..'\n", ""},
      {{"--project-type", "ruby"}, "Error: Scenario 'ruby' not found in choices\n", ""},
  };
  // Each bad case exits 1 with its message at the end of stdout, and nothing is written.
  for (const auto& c : cases) {
    auto r = init(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
    EXPECT_TRUE(files().empty());
  }
  // Questions left open read standard input; its end aborts.
  auto r = init({"--project-type", "generic_project"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Aborted!\n")) << r.err;
  EXPECT_TRUE(files().empty());

  // A project directory that is a file: after the questions.
  write_file(tmp_ / "file", "x");
  // The project directory is checked only after all answers are known; the error goes to stdout.
  auto args = base("shop");
  args.insert(args.begin(), {"init", "--project-dir", (tmp_ / "file").string()});
  r = run_zandrel(tmp_ / "home", args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("Error: Target path must be a directory, not a file `" + (tmp_ / "file").string() + "`\n"))
      << r.out;
}

TEST_F(InitTest, PlainInputAnswersTheRemainingQuestionsWithDefaults) {
  // The type and CI/CD in advance; every other question gets an empty line,
  // menus an empty line (their first option).
  auto r = init({"--project-type", "generic_project", "--ci-cd", "none", "--project-url", "u"},
                std::string(20, '\n'));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The default project name is the directory name, shop; the URL given on the command line is
  // echoed, not asked.
  EXPECT_NE(r.out.find("Project name (shop): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Project URL: u"), std::string::npos);
  EXPECT_NE(r.out.find("Manifest for shop -> corvane/manifests/shop.yaml.j2"), std::string::npos);
  Json cfg = yaml_load(read_file(project_ / "corvane/corvane.yaml"));
  EXPECT_EQ(cfg["build"]["elements"][0]["images"][0]["name"], "shop");
  std::string install = read_file(project_ / "corvane/corvane.yaml");
  EXPECT_NE(install.find("Author:  Corvane developer <"), std::string::npos);
}

TEST(InitHelp, ListsEveryQuestionAsAnOption) {
  TempDir home;
  auto r = run_zandrel(home.path(), {"init", "--help"});
  ASSERT_EQ(r.status, 0);
  // Dynamic options follow this heading; every line after it is either an option entry or a
  // continuation.
  const std::string head = "\n\nDynamic options (derived from scenario actions):\n\n";
  auto pos = r.out.find(head);
  ASSERT_NE(pos, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--force"), std::string::npos);
  EXPECT_NE(r.out.find("Overwrite existing generated files"), std::string::npos);
  std::vector<std::string> entries;
  for (const auto& line : split(r.out.substr(pos + head.size()), '\n')) {
    if (line.empty()) continue;
    // Each line stays within 88 display columns; option lines start with two spaces and "--",
    // wrapped text with four spaces.
    EXPECT_LE(display_width(line), 88u) << line;
    // Keeps the text between the indent and the first colon, e.g. "--author-email".
    if (starts_with(line, "  --")) entries.push_back(line.substr(2, line.find(':') - 2));
    else EXPECT_TRUE(starts_with(line, "    ")) << line;
  }
  // 25 question options, in alphabetical order.
  ASSERT_EQ(entries.size(), 25u);
  EXPECT_EQ(entries.front(), "--author-email");
  EXPECT_EQ(entries.back(), "--repository");
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  EXPECT_NE(r.out.find("  --project-type: Choose project type\n"), std::string::npos);
  EXPECT_NE(r.out.find("  --gitlab-templates-repo: Name of templates repository. Name of the GitLab templates\n"
                       "    repository. For example: `ci-templates`\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("`service1,service2,service3`\n") || r.out.ends_with("\n")) << r.out;
}

TEST(InitArgs, CommandLineToAnswers) {
  using wizards::ActionValue;
  // Later values win (python over node22); "--x=" gives an empty string; a flag followed by
  // another option, by "--", or by nothing is true; only the first '=' splits; dashes become
  // underscores. "stray", "x" and the lone "--" give no entries, and --force is excluded, which
  // leaves 6 keys.
  auto d = parse_extra_args({"--project-type", "node22", "stray", "--enable-pgsql=", "--ci-cd=github+gitlab",
                             "--force", "x", "--flag", "--", "--a-b=c=d", "--project-type", "python", "--last"});
  EXPECT_EQ(d.size(), 6u);
  EXPECT_EQ(std::get<std::string>(d["project_type"]), "python");
  EXPECT_EQ(std::get<std::string>(d["enable_pgsql"]), "");
  EXPECT_EQ(std::get<std::string>(d["ci_cd"]), "github+gitlab");
  EXPECT_EQ(std::get<bool>(d["flag"]), true);
  EXPECT_EQ(std::get<std::string>(d["a_b"]), "c=d");
  EXPECT_EQ(std::get<bool>(d["last"]), true);
  EXPECT_EQ(d.count("force"), 0u);
}

}  // namespace

namespace {

// Order-free key set, so a whole-file check can say that exactly these keys exist.
std::set<std::string> keys_of(const Json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// The words bash makes of a shell line, with the first one dropped.
std::vector<std::string> shell_words(const std::string& line) {
  RunOptions o;
  // The line is pasted into a bash script, so bash splits and unquotes it as a shell would; shift
  // drops the first word, and printf ends each remaining word with a NUL.
  auto r = run_program({"bash", "-c", "set -- " + line + "\nshift; printf '%s\\0' \"$@\""}, o);
  EXPECT_EQ(r.status, 0) << line << r.err;
  std::vector<std::string> out;
  // Splits the output at each NUL, so words containing newlines or spaces stay whole.
  for (size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(r.out.substr(start, end - start));
  return out;
}

}  // namespace

// Every answer reaches the generated files escaped for their syntax: each
// file parses to exactly its own keys and holds the answer as given.
TEST_F(InitTest, AnswersAreEscapedForTheFilesTheyReach) {
  // Every free-text answer gets the same hostile value, so each generated file is tested against
  // all of them.
  const std::vector<std::string> fields = {
      "author-name", "author-email", "project-url", "project-systemd-services", "project-python-package-manager",
      "project-node-packages", "project-node-user", "manifest-description", "repository", "pgsql-database-name",
      "pgsql-username", "gitlab-zandrel-installations", "gitlab-runner-tag", "gitlab-deploy-mode",
      "gitlab-templates-repo"};
  // Each value tests one hazard: a newline followed by a YAML key, quotes with a backslash,
  // colon-space, space-hash, template delimiters, and non-ASCII UTF-8. Each must reach every file
  // literally.
  const std::string values[] = {"Eve\nevil_key: injected", "q'u\"o\\te", "k: v", "x #y", "{{ version }}{% if 1 %}{#",
                                "Zürich – ü"};
  for (const auto& v : values) {
    for (const std::string type : {"python", "node20"}) {
      SCOPED_TRACE(type + ": " + v);
      fs::remove_all(project_);
      fs::create_directories(project_);
      // own_cluster is chosen so the database and user resources exist and carry the answers.
      std::vector<std::string> args = {"--project-type", type, "--ci-cd", "gitlab", "--project-name", "shop",
                                       "--enable-pgsql", "--pgsql-usage-mode", "own_cluster",
                                       "--project-node-install-redis=false", "--project-node-install-nginx=false",
                                       "--project-node-install-pm2=false"};
      for (const auto& f : fields) args.insert(args.end(), {"--" + f, v});
      auto r = init(args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;

      Json cfg = yaml_load(read_file(project_ / "corvane/corvane.yaml"));
      // Exactly these keys: an injected key from the newline value would show up here.
      EXPECT_EQ(keys_of(cfg), (std::set<std::string>{"build"}));
      EXPECT_EQ(keys_of(cfg["build"]), (std::set<std::string>{"deps", "elements"}));
      const Json& envs = cfg["build"]["elements"][0]["images"][0]["envs"];
      // envs is a list of KEY=value strings, compared whole.
      auto has_env = [&](const std::string& e) { return std::find(envs.begin(), envs.end(), Json(e)) != envs.end(); };
      if (type == "python") {
        EXPECT_TRUE(has_env("PACKAGE_MANAGER=" + v)) << envs.dump();
        EXPECT_TRUE(has_env("SYSTEMD_SERVICES=" + v)) << envs.dump();
      } else {
        EXPECT_TRUE(has_env("PROJECT_USER=" + v)) << envs.dump();
        EXPECT_TRUE(has_env("NODE_PACKAGES=" + v)) << envs.dump();
        std::string script = read_file(project_ / "corvane/images/bootstrap.sh");
        auto line_start = script.find("PROJECT_USER=");
        ASSERT_NE(line_start, std::string::npos);
        // Cuts the bootstrap script from PROJECT_USER= up to the STATE_DIR line, runs it in bash,
        // and prints the variable, which must equal the answer byte for byte.
        std::string assignment = script.substr(line_start, script.find("\nSTATE_DIR") - line_start);
        EXPECT_EQ(run_program({"bash", "-c", assignment + "\nprintf %s \"$PROJECT_USER\""}).out, v);
      }
      for (const char* script : {"corvane/images/install.sh", "corvane/images/bootstrap.sh"})
        EXPECT_EQ(run_program({"bash", "-n", (project_ / script).string()}).status, 0) << script;

      // The manifest template, as the build renders it.
      Json manifest = render_manifest(read_file(project_ / "corvane/manifests/shop.yaml.j2"), "shop");
      EXPECT_EQ(keys_of(manifest),
                (std::set<std::string>{"name", "version", "description", "schema_version", "requirements",
                                       "resources", "imports"}));
      EXPECT_EQ(manifest["description"], v);
      const Json& db = manifest["resources"]["$pgsql.databases"]["shop_db"];
      EXPECT_EQ(db["name"], v);
      EXPECT_EQ(db["owner"], v);
      EXPECT_EQ(manifest["resources"]["$pgsql.users"]["shop_user"]["databases"][0], v);
      EXPECT_EQ(manifest["resources"]["$core.compute.sets"]["shop_set"]["env"]["DATABASE_USER"], v);

      Json pipeline = yaml_load(read_file(project_ / ".gitlab-ci.yml"));
      // The deploy job is named after the installations answer.
      EXPECT_EQ(keys_of(pipeline),
                (std::set<std::string>{"include", "stages", "variables", "build", "deploy:" + v}));
      EXPECT_EQ(pipeline["include"][0]["project"], v);
      EXPECT_EQ(pipeline["build"]["tags"][0], v);
      const Json& deploy = pipeline["deploy:" + v];
      EXPECT_EQ(deploy["when"], v);
      EXPECT_EQ(deploy["environment"]["name"], v);
      // The build command's words, with the program name dropped, come out unchanged; the
      // repository answer stays inside one argument.
      EXPECT_EQ(shell_words(pipeline["build"]["script"][0]),
                (std::vector<std::string>{"build", ".", "--force", "-o", "output", "--manifest-var", "repository=" + v}));
      EXPECT_EQ(shell_words(deploy["script"][0])[1], v);
    }
  }
  // Text that is not UTF-8 can be written into none of them.
  fs::remove_all(project_);
  fs::create_directories(project_);
  // A byte that is not valid UTF-8 is a usage error with status 2, and nothing is written.
  auto r = init({"--project-type", "python", "--ci-cd", "none", "--project-name", "shop", "--author-name", "Ad\xe9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.find("Invalid value for '--author-name': the text is not valid UTF-8.") != std::string::npos)
      << r.err;
  EXPECT_TRUE(files().empty());
}
