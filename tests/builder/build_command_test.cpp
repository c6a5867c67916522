// `zandrel build` end to end on projects made here: real git for the
// version, real qemu-img, zstd, tar and gzip, and the packer stand-in on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_packer.hpp"
#include "model/inventory.hpp"
#include "builder/simple_builder.hpp"
#include "repo/fs_driver.hpp"
#include "test_support.hpp"
#include "utils/json.hpp"

using namespace zandrel;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_zandrel;
using testing_support::write_file;

namespace {

// Mode 0744; write_file does not make scripts executable, and the build runs them.
void make_executable(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class BuildCommandTest : public ::testing::Test {
protected:
  void SetUp() override {
    bin_ = buildtest::install_fake_packer(tmp_.path());
    project_ = tmp_ / "project";
    out_ = tmp_ / "out";
    fs::create_directories(project_);
    // A separate home for git and zandrel, so the user's own settings have no effect.
    fs::create_directories(tmp_ / "home");
  }

  // Commits everything in the project and tags it, so the version is `tag`.
  void commit(const std::string& tag = "1.2.3") {
    // -b main fixes the branch name whatever git's default is.
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    // Name and email are given on the command line, so the commit works with an empty home.
    git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "init"});
    if (!tag.empty()) git({"tag", tag});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", project_.string()});
    RunOptions o;
    // HOME points at the test's home, so git reads none of the user's global configuration.
    o.env["HOME"] = (tmp_ / "home").string();
    auto r = run_program(args, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunResult build(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    // The caller's map becomes the whole environment, and PATH is then set over it, replacing any
    // PATH in the map.
    o.env = std::move(env);
    o.env["PATH"] = buildtest::path_with(bin_);
    o.cwd = project_;
    // A hanging packer or script ends the run after 120 seconds instead of blocking the test.
    o.timeout_seconds = 120;
    // Extra arguments come after the project and the -o output of the build subcommand.
    std::vector<std::string> full = {"build", project_.string(), "-o", out_.string()};
    full.insert(full.end(), args.begin(), args.end());
    return run_zandrel(tmp_ / "home", full, o);
  }

  std::vector<std::string> tar_list(const fs::path& archive) {
    // --zstd lets tar list the .tar.zst artifacts, one name per output line.
    auto r = run_program({"tar", "--zstd", "-tf", archive.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) names.push_back(l);
    return names;
  }

  TempDir tmp_;
  fs::path bin_, project_, out_;
};

// The sample-like project: a template manifest, an image in three formats,
// a script artifact, a plain artifact and a config.
void write_full_project(const fs::path& p) {
  // The image asks for zst, qcow2 and gz; its envs give APP_MODE=dev, which the first test
  // overrides from the environment.
  write_file(p / "zandrel.yaml", R"(build:
  elements:
    - manifest: manifests/core.yaml.j2
      images:
        - name: core
          script: images/provision.sh
          profile: zandrel_base
          format: zst,qcow2,gz
          envs: [APP_MODE=dev]
      artifacts:
        - files/notes.txt
        - script: tools/make.sh
          work_dir: tools
          artifacts: [dist, "*.bin"]
      configs:
        - path: configs/core.conf
)");
  // The template reads the version, three image keys, the joined list of manifests and a tier
  // given on the command line.
  write_file(p / "manifests" / "core.yaml.j2", R"(name: core
version: "{{ version }}"
images:
  core: "{{ images.core }}"
  full: "{{ images.core_raw_zst }}"
  qcow: "{{ images.core_qcow2 }}"
manifests: '{{ manifests | join(",") }}'
tier: "{{ tier }}"
)");
  write_file(p / "images" / "provision.sh", "#!/bin/sh\necho provisioning\n");
  write_file(p / "files" / "notes.txt", "notes\n");
  write_file(p / "configs" / "core.conf", "key = value\n");
  // Running in its work directory tools/, the script makes dist/ and tool.bin, matching the
  // artifact patterns dist and *.bin.
  write_file(p / "tools" / "make.sh",
             "#!/bin/sh\nset -e\nrm -rf dist\nmkdir -p dist/sub\necho a > dist/a.txt\necho b > dist/sub/b.txt\n"
             "echo bin > tool.bin\n");
  make_executable(p / "tools" / "make.sh");
}

}  // namespace

TEST_F(BuildCommandTest, BuildsAFullElementIntoARepository) {
  write_full_project(project_);
  commit();
  // tier reaches the template as 3, and APP_MODE=prod is in the build's environment.
  auto r = build({"--no-validate", "--manifest-var", "tier=3"}, {{"APP_MODE", "prod"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // Elements land under <out>/zandrel-elements/<name>/<version>, with the name from the manifest
  // and the version from the git tag.
  fs::path el = out_ / "zandrel-elements" / "core" / "1.2.3";
  EXPECT_TRUE(fs::exists(out_ / "zandrel-repo-meta.json"));
  // Image files in format order; the raw file is gone as raw wasn't asked for.
  auto inv = ElementInventory::load(el);
  EXPECT_EQ(inv.images(), (std::vector<std::string>{"core.raw.zst", "core.qcow2", "core.raw.gz"}));
  EXPECT_EQ(inv.manifests(), (std::vector<std::string>{"core.yaml"}));
  // The directory artifact dist is archived as dist.tar.zst and tool.bin is matched by "*.bin";
  // the list follows the configuration's order.
  EXPECT_EQ(inv.artifacts(), (std::vector<std::string>{"notes.txt", "dist.tar.zst", "tool.bin"}));
  EXPECT_EQ(inv.configs(), (std::vector<std::string>{"core.conf"}));
  EXPECT_FALSE(fs::exists(el / "images" / "core.raw"));
  // Neither the raw file nor packer's extensionless output stays in images, and no templates
  // directory is copied.
  EXPECT_FALSE(fs::exists(el / "images" / "core"));
  EXPECT_FALSE(fs::exists(el / "templates"));

  // The compressed files hold the raw image the builder made.
  fs::path rec = tmp_ / "project-0";
  std::string raw = std::string(1, 'x');
  // md5sum prints a 32-digit hex digest at the start of each line, so the check compares the
  // digest of the decompressed zst with that of the decompressed gz.
  auto z = run_program({"sh", "-c", "zstd -dc " + (el / "images/core.raw.zst").string() + " | md5sum; gzip -dc " +
                                        (el / "images/core.raw.gz").string() + " | md5sum"});
  ASSERT_EQ(z.status, 0) << z.err;
  auto lines = z.out;
  EXPECT_EQ(lines.substr(0, 32), lines.substr(lines.find('\n') + 1, 32)) << lines;
  auto q = run_program({"qemu-img", "info", "--output=json", (el / "images/core.qcow2").string()});
  EXPECT_NE(q.out.find("\"format\": \"qcow2\""), std::string::npos) << q.out;
  // 3145728 bytes is 3 MiB, the virtual size the qcow2 must report.
  EXPECT_NE(q.out.find("\"virtual-size\": 3145728"), std::string::npos) << q.out;

  // The manifest rendered with the image URNs of the inventory's index.
  std::string manifest = read_file(el / "manifests" / "core.yaml");
  // compute_index_entry derives one file's identifier from section, element, version and file
  // name; the manifest must carry exactly these.
  std::string zst_id = ElementInventory::compute_index_entry("images", "core", "1.2.3", "core.raw.zst");
  std::string qcow_id = ElementInventory::compute_index_entry("images", "core", "1.2.3", "core.qcow2");
  EXPECT_NE(manifest.find("version: \"1.2.3\""), std::string::npos) << manifest;
  // images.core and images.core_raw_zst both resolve to the zst file, and images.core_qcow2 to the
  // qcow2.
  EXPECT_NE(manifest.find("  core: \"urn:images:" + zst_id + "\"\n  full: \"urn:images:" + zst_id +
                          "\"\n  qcow: \"urn:images:" + qcow_id + "\"\n"),
            std::string::npos)
      << manifest;
  // The manifests list holds the template's own file name, and tier renders as "3".
  EXPECT_NE(manifest.find("manifests: 'core.yaml.j2'\ntier: \"3\""), std::string::npos) << manifest;
  // The inventory's index maps the identifier back to the file name.
  EXPECT_EQ(inv.index()["images"][zst_id], "core.raw.zst");

  // The directory artifact keeps its own name at the top.
  EXPECT_EQ(tar_list(el / "artifacts" / "dist.tar.zst"),
            (std::vector<std::string>{"dist/", "dist/a.txt", "dist/sub/", "dist/sub/b.txt"}));
  EXPECT_EQ(read_file(el / "artifacts" / "tool.bin"), "bin\n");

  // The repository inventory lists the element; a file-system driver can
  // read the output and push it into another repository.
  Json repo_inv = Json::parse(read_file(out_ / "zandrel-elements" / "inventory.json"));
  EXPECT_EQ(repo_inv["elements"]["core"]["1.2.3"]["images"][0], "core.raw.zst");
  // A file-system driver pointed at the output sees version 1.2.3 of core.
  FSRepoDriver source(out_);
  EXPECT_EQ(source.list()["core"], (std::vector<std::string>{"1.2.3"}));
  FSRepoDriver target(tmp_ / "pushed");
  target.init_repo();
  target.push(inv.replace_with_abspath(el));
  // The push copied the image files into the target repository's element layout.
  EXPECT_TRUE(fs::exists(tmp_ / "pushed" / "zandrel-elements" / "core" / "1.2.3" / "images" / "core.qcow2"));

  // What packer was given.
  std::string hcl = read_file(rec / "main.pkr.hcl");
  // Profile zandrel_base becomes the source qemu.zandrel-base, and the image name core names its
  // build.
  EXPECT_NE(hcl.find("source \"qemu.zandrel-base\" {\n    name = \"core\""), std::string::npos) << hcl;
  // Packer writes to images/core inside the element; that extensionless file is gone afterwards,
  // as checked above.
  EXPECT_NE(hcl.find("default = \"" + (el / "images" / "core").string() + "\""), std::string::npos) << hcl;
  EXPECT_NE(hcl.find("script          = \"" + (project_ / "images" / "provision.sh").string() + "\""),
            std::string::npos)
      << hcl;
  // The profile variable comes first, then the image's envs, with APP_MODE taken from the build's
  // environment (prod) instead of the configured dev.
  EXPECT_NE(hcl.find("CRV_IMAGE_PROFILE = \"zandrel_base\"\nAPP_MODE=\"prod\"\n"), std::string::npos) << hcl;
  // Packer is asked for raw here; zst, qcow2 and gz are made from that output afterwards.
  EXPECT_EQ(read_file(rec / "overrides.auto.pkrvars.hcl"), "img_format = \"raw\"\nprofile_version = \"latest\"");
  // No developer keys were given, so no key file was written.
  EXPECT_FALSE(fs::exists(rec / "__dev_keys"));

  // A second run without --force changes nothing; with it the output is rebuilt.
  auto again = build({"--no-validate", "--manifest-var", "tier=3"});
  // An existing output is not an error: the status is 0 and the message names --force.
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("The '" + out_.string() +
                           "' directory already exists. Use '--force' flag to remove current artifacts and new build."),
            std::string::npos)
      << again.out;
  write_file(out_ / "stale.txt", "x");
  // -f empties the output first, which removes stale.txt, and renders the manifest again with tier
  // 4.
  auto forced = build({"--no-validate", "--manifest-var", "tier=4", "-f"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_FALSE(fs::exists(out_ / "stale.txt"));
  EXPECT_NE(read_file(el / "manifests" / "core.yaml").find("tier: \"4\""), std::string::npos);
}

// Manifest variables beyond 64 bits are integers in the template, alone
// and inside JSON values.
TEST_F(BuildCommandTest, ManifestVariablesOfAnySizeAreIntegers) {
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - manifest: app.yaml.j2\n");
  write_file(project_ / "app.yaml.j2",
             "name: app\nn: {{ big + 1 }} {{ big is integer }}\nneg: {{ neg - 1 }}\njs: {{ js }} {{ js[1] * 2 }}\n");
  commit("0.1.0");
  // 12345678901234567890 is above 2^63 - 1 = 9223372036854775807 and -9223372036854775809 is one
  // below -2^63, so neither fits a signed 64-bit integer; the array holds a 23-digit number.
  auto r = build({"--no-validate", "--manifest-var", "name=app", "--manifest-var", "big=12345678901234567890", "--manifest-var",
                  "neg=-9223372036854775809", "--manifest-var", "js=[1, 12345678901234567890123]"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // big + 1 = 12345678901234567891, neg - 1 = -9223372036854775810 and js[1] * 2 =
  // 24691357802469135780246; the test prints True, and the template's final newline is missing
  // from the output.
  EXPECT_EQ(read_file(out_ / "zandrel-elements/app/0.1.0/manifests/app.yaml"),
            "name: app\nn: 12345678901234567891 True\nneg: -9223372036854775810\n"
            "js: [1, 12345678901234567890123] 24691357802469135780246");
}

TEST_F(BuildCommandTest, ImageOnlySectionsAndSeveralSections) {
  // Two top-level sections: build holds a manifest element, and build_images holds one image
  // element in raw and qcow2.
  write_file(project_ / "zandrel.yaml", R"(build:
  elements:
    - manifest: app.yaml
build_images:
  elements:
    - images:
        - {name: base, script: p.sh, format: "raw,qcow2"}
)");
  write_file(project_ / "app.yaml", "name: app\nversion: \"{{ version }}\"\n");
  write_file(project_ / "p.sh", "#!/bin/sh\n");
  commit("0.1.0");
  auto r = build({"--no-validate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A plain manifest is copied byte for byte.
  EXPECT_EQ(read_file(out_ / "zandrel-elements/app/0.1.0/manifests/app.yaml"), "name: app\nversion: \"{{ version }}\"\n");
  // The image-only section has no repository of its own: its images go
  // straight into the output directory, without inventory.
  EXPECT_TRUE(fs::exists(out_ / "base.raw"));
  EXPECT_TRUE(fs::exists(out_ / "base.qcow2"));
  EXPECT_FALSE(fs::exists(out_ / "base"));
  EXPECT_FALSE(fs::exists(out_ / "zandrel-elements/base.raw"));
  Json repo_inv = Json::parse(read_file(out_ / "zandrel-elements/inventory.json"));
  // Only the manifest element app is in the repository inventory.
  EXPECT_EQ(repo_inv["elements"].size(), 1u);

  // A project of only image elements: images straight in the output.
  fs::remove_all(out_);
  // Only image elements, in zst alone: the raw file is removed after compression, and no
  // repository files are made.
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - images:\n        - {name: base, script: p.sh, format: zst}\n");
  r = build({"--no-validate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(out_ / "base.raw.zst"));
  EXPECT_FALSE(fs::exists(out_ / "base.raw"));
  EXPECT_FALSE(fs::exists(out_ / "zandrel-elements"));
  EXPECT_FALSE(fs::exists(out_ / "zandrel-repo-meta.json"));
  EXPECT_FALSE(fs::exists(out_ / "inventory.json"));

  // Two sections with manifests: the second can't initialise the repository.
  fs::remove_all(out_);
  write_file(project_ / "zandrel.yaml",
             "build:\n  elements:\n    - manifest: app.yaml\nbuild_2:\n  elements:\n    - manifest: app.yaml\n");
  r = build({"--no-validate"});
  // The first section initialises the repository, so the second fails with status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("Repo " + out_.string() + " already initialized."), std::string::npos) << r.out << r.err;
  // The failed build takes the output it made with it.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(BuildCommandTest, FlattenedArchivesAndTemplateNames) {
  // The configuration sits in corvane/corvane.yaml, not at the project root, and its script
  // artifact is flattened.
  write_file(project_ / "corvane" / "corvane.yaml", R"(build:
  elements:
    - manifest: m.yaml.j2
      artifacts:
        - {script: gen.sh, artifacts: [dist], flatten: true}
)");
  write_file(project_ / "corvane" / "m.yaml.j2", "name: \"{{ name }}\"\nv: \"{{ version }}\"\n");
  write_file(project_ / "corvane" / "gen.sh", "#!/bin/sh\nmkdir -p dist/d\necho 1 > dist/z.txt\necho 2 > dist/d/y.txt\n");
  make_executable(project_ / "corvane" / "gen.sh");
  commit("2.0.0");
  auto r = build({"--no-validate"});
  // The template uses name and nothing supplies it, so the build stops with status 2 and a message
  // naming --manifest-var.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Specify manifest name using --manifest-var name=value"), std::string::npos)
      << r.out << r.err;

  // Without an existing output, the next run builds instead of stopping at the directory.
  fs::remove_all(out_);
  r = build({"--no-validate", "--manifest-var", "name=app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::path el = out_ / "zandrel-elements/app/2.0.0";
  // The rendered file lacks the template's final newline.
  EXPECT_EQ(read_file(el / "manifests/m.yaml"), "name: \"app\"\nv: \"2.0.0\"");
  // Flattened: d/ and z.txt are at the top, with no dist/ prefix.
  EXPECT_EQ(tar_list(el / "artifacts/dist.tar.zst"), (std::vector<std::string>{"d/", "d/y.txt", "z.txt"}));
  // The work directory defaults to the configuration directory.
  EXPECT_TRUE(fs::exists(project_ / "corvane" / "dist" / "z.txt"));
}

TEST_F(BuildCommandTest, DeveloperKeys) {
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - images:\n        - {name: k, script: p.sh}\n");
  write_file(project_ / "p.sh", "#!/bin/sh\n");
  // a.pub has blank lines and spaces around its key, and b.pub has no final newline.
  write_file(tmp_ / "a.pub", "\n  ssh-ed25519 AAA a  \n\n");
  write_file(tmp_ / "b.pub", "ssh-rsa BBB b");
  write_file(tmp_ / "c.pub", "ssh-rsa CCC c\n");
  commit();
  // With -i the files win over CRV_DEV_KEYS: each key is trimmed and followed by exactly one
  // newline.
  auto r = build({"-i", (tmp_ / "a.pub").string(), "-i", (tmp_ / "b.pub").string()}, {{"CRV_DEV_KEYS", "env-key"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(tmp_ / "project-0" / "__dev_keys"), "ssh-ed25519 AAA a\nssh-rsa BBB b\n");
  // The key file is uploaded to /tmp/__dev_keys in the image.
  EXPECT_NE(read_file(tmp_ / "project-0" / "main.pkr.hcl").find("destination = \"/tmp/__dev_keys\""), std::string::npos);

  // Without -i the environment wins over --developer-key-path.
  fs::remove_all(out_);
  RunOptions o;
  o.env = {{"PATH", buildtest::path_with(bin_)}, {"CRV_DEV_KEYS", "env-key"}};
  // --developer-key-path is a global option placed before build; this is the second packer run, so
  // its record is project-1.
  r = run_zandrel(tmp_ / "home",
                  {"--developer-key-path", (tmp_ / "c.pub").string(), "build", project_.string(), "-o", out_.string()}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The environment value is used as given, with no newline added.
  EXPECT_EQ(read_file(tmp_ / "project-1" / "__dev_keys"), "env-key");

  fs::remove_all(out_);
  o.env.erase("CRV_DEV_KEYS");
  r = run_zandrel(tmp_ / "home",
                  {"--developer-key-path", (tmp_ / "c.pub").string(), "build", project_.string(), "-o", out_.string()}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Without the variable, the file named by --developer-key-path is copied as is, final newline
  // included.
  EXPECT_EQ(read_file(tmp_ / "project-2" / "__dev_keys"), "ssh-rsa CCC c\n");

  fs::remove_all(out_);
  r = run_zandrel(tmp_ / "home",
                  {"--developer-key-path", (tmp_ / "none.pub").string(), "build", project_.string(), "-o", out_.string()}, o);
  // A missing --developer-key-path file fails with status 1, while a missing -i file below is
  // refused with status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE((r.out + r.err).find("Error: Invalid path to the developer keys: " + (tmp_ / "none.pub").string()),
            std::string::npos)
      << r.out << r.err;

  r = build({"-i", (tmp_ / "missing.pub").string()});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
}

TEST_F(BuildCommandTest, BadInput) {
  write_file(project_ / "p.sh", "#!/bin/sh\n");
  write_file(project_ / "m.yaml", "name: m\n");
  write_file(project_ / "t.yaml.j2", "name: t\n");
  write_file(project_ / "nameless.yaml", "kind: x\n");
  write_file(project_ / "a" / "x.txt", "a");
  write_file(project_ / "b" / "x.txt", "b");
  write_file(project_ / "noexec.sh", "#!/bin/sh\n");
  write_file(project_ / "fail.sh", "#!/bin/sh\nexit 7\n");
  make_executable(project_ / "fail.sh");
  write_file(project_ / "ok.sh", "#!/bin/sh\n");
  make_executable(project_ / "ok.sh");
  commit();

  // Each case starts with no output; an empty configuration text removes zandrel.yaml altogether.
  auto run_with = [&](const std::string& cfg, std::vector<std::string> args = {"--no-validate"},
                      std::map<std::string, std::string> env = {}) {
    fs::remove_all(out_);
    if (cfg.empty()) fs::remove(project_ / "zandrel.yaml");
    else write_file(project_ / "zandrel.yaml", cfg);
    return build(args, env);
  };
  struct Case {
    std::string what, cfg;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::map<std::string, std::string> env = {};
  };
  // One element with the plain manifest m.yaml, the base that several cases extend.
  const std::string m = "build:\n  elements:\n    - manifest: m.yaml\n";
  // Status 2 marks bad arguments or variables and 1 the other errors; "no sections" alone exits 0.
  // Cases without --no-validate run the schema check, which the "schema" case fails with a message
  // beginning "Error: ". In "duplicate", both files end in x.txt, which clashes.
  std::vector<Case> cases = {
      {"no configuration", "", {}, 1, "Error: Zandrel configuration file not found in " + project_.string()},
      {"bad variable", m, {"--manifest-var", "novalue"}, 2, "Invalid variable format: 'novalue'. Expected 'key=value'."},
      {"reserved variable", "build:\n  elements:\n    - manifest: t.yaml.j2\n", {"--no-validate", "--manifest-var",
       "images=x"}, 2, "Error: Manifest variable 'images' is reserved and can't be set"},
      {"no name", "build:\n  elements:\n    - manifest: nameless.yaml\n", {"--no-validate"}, 2,
       "Error: Element name is not provided"},
      {"schema", "build:\n  elements: []\n  extra: 1\n", {}, 1, "Error: "},
      {"no sections", "push: {}\n", {}, 0, "No builds found in the configuration"},
      {"no elements", "build:\n  elements: []\n", {"--no-validate"}, 1, "No elements found in configuration"},
      {"not executable", m + "      artifacts:\n        - script: noexec.sh\n          artifacts: ['*']\n",
       {"--no-validate"}, 1, "Artifact script is not executable: " + (project_ / "noexec.sh").string()},
      {"unmatched", m + "      artifacts:\n        - script: ok.sh\n          artifacts: ['*.none']\n",
       {"--no-validate"}, 1, "No files matched artifact pattern '*.none' in " + project_.string()},
      {"duplicate", m + "      artifacts: [a/x.txt, b/x.txt]\n", {"--no-validate"}, 1, "Duplicate artifact name: x.txt"},
      {"failing script", m + "      artifacts:\n        - script: fail.sh\n          artifacts: ['*']\n",
       {"--no-validate"}, 1, (project_ / "fail.sh").string() + " (exit status 7)"},
      {"failing packer", m + "      images:\n        - {name: core, script: p.sh}\n", {"--no-validate"}, 1,
       "Command failed: packer build -parallel-builds=1", {{"PACKER_STANDIN_FAIL", "build"}}},
      {"nameless image", "build:\n  elements:\n    - images:\n        - {script: p.sh}\n", {}, 1, "has no name"},
      {"unknown profile", "build:\n  elements:\n    - images:\n        - {name: x, script: p.sh, profile: nope}\n", {},
       1, "Unknown image profile: nope"},
  };
  for (const auto& c : cases) {
    auto r = run_with(c.cfg, c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    // Only a substring of the output is checked, so the real message may carry more detail.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << "\n" << r.out << r.err;
  }
  // The failed packer run left no temporary output behind.
  EXPECT_FALSE(fs::exists(out_ / "zandrel-elements/m/1.2.3/images/core"));

  // A failing zstd names its command line.
  fs::path fakebin = tmp_ / "zstdfail";
  fs::create_directories(fakebin);
  write_file(fakebin / "zstd", "#!/bin/sh\nexit 1\n");
  make_executable(fakebin / "zstd");
  fs::remove_all(out_);
  // An image-only element in zst, built without --no-validate, so its compressed file would go
  // straight into the output directory.
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - images:\n        - {name: z, script: p.sh, format: zst}\n");
  RunOptions o;
  o.env["PATH"] = fakebin.string() + ":" + buildtest::path_with(bin_);
  auto r = run_zandrel(tmp_ / "home", {"build", project_.string(), "-o", out_.string()}, o);
  EXPECT_EQ(r.status, 1);
  // The error shows the full zstd command line: level -9, -T0, forced overwrite and the output
  // path.
  EXPECT_NE((r.out + r.err).find("Command failed: zstd -9 -T0 -f -o " + (out_ / "z.raw.zst").string()),
            std::string::npos)
      << r.out << r.err;
}

TEST(ImageMapping, KeysFollowTheFileNames) {
  // Builds one Image for each name and format string, and returns the mapping's keys in the order
  // items() gives them.
  auto keys = [](const std::vector<std::pair<std::string, std::string>>& images) {
    std::vector<Image> list;
    for (const auto& [name, format] : images) {
      Image i;
      i.name = name;
      i.formats = resolve_image_formats(format);
      list.push_back(i);
    }
    std::vector<std::string> out;
    Json mapping = image_mapping(list, "el", "1.0.0");
    for (const auto& [k, v] : mapping.items()) out.push_back(k);
    return out;
  };
  // core.raw.zst gives the key core_raw_zst, followed by the bare name core for the same image.
  EXPECT_EQ(keys({{"core", "zst"}}), (std::vector<std::string>{"core_raw_zst", "core"}));
  EXPECT_EQ(keys({{"bar", "zst,qcow2"}}), (std::vector<std::string>{"bar_raw_zst", "bar", "bar_qcow2"}));
  // With qcow2 and raw, the keys are foo_qcow2 and foo_raw and no bare name is added.
  EXPECT_EQ(keys({{"foo", "qcow2,raw"}}), (std::vector<std::string>{"foo_qcow2", "foo_raw"}));
  // The name is lowercased and '-' becomes '_'; gz also brings the bare key.
  EXPECT_EQ(keys({{"My-Img", "gz"}}), (std::vector<std::string>{"my_img_raw_gz", "my_img"}));
  // Across several images, b gets the bare key but c, also in zst, does not.
  EXPECT_EQ(keys({{"a", "raw"}, {"b", "zst"}, {"c", "zst"}}), (std::vector<std::string>{"a_raw", "b_raw_zst", "b", "c_raw_zst"}));
  Json m = image_mapping({}, "el", "1.0.0");
  // An empty image list gives an empty mapping.
  EXPECT_TRUE(m.empty());
}

TEST_F(BuildCommandTest, BuildsTheSampleProject) {
  // The sample from examples/hello-element is copied into the project directory before the commit.
  fs::copy(testing_support::source_dir() / "examples" / "hello-element", project_, fs::copy_options::recursive);
  commit("0.3.0");
  // greeting reaches the manifest's description.
  auto r = build({"--no-validate", "--manifest-var", "greeting=Hi there"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  fs::path el = out_ / "zandrel-elements/hello/0.3.0";
  auto inv = ElementInventory::load(el);
  EXPECT_EQ(inv.images(), (std::vector<std::string>{"hello.raw.zst"}));
  EXPECT_EQ(inv.artifacts(), (std::vector<std::string>{"site.tar.zst", "hello.sha256"}));
  EXPECT_EQ(inv.configs(), (std::vector<std::string>{"hello.conf"}));
  std::string manifest = read_file(el / "manifests/hello.yaml");
  EXPECT_NE(manifest.find("description: \"Hi there\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("urn:images:" + ElementInventory::compute_index_entry("images", "hello", "0.3.0", "hello.raw.zst")),
            std::string::npos)
      << manifest;
  EXPECT_EQ(tar_list(el / "artifacts/site.tar.zst"),
            (std::vector<std::string>{"site/", "site/assets/", "site/assets/style.css", "site/index.html"}));
  // The overrides file passed to packer carries disk_size "8G" for this sample.
  EXPECT_NE(read_file(tmp_ / "project-0" / "overrides.auto.pkrvars.hcl").find("disk_size = \"8G\""), std::string::npos);
}

TEST_F(BuildCommandTest, DependenciesReachThePackerProject) {
  // One dependency: the agent directory without its *.tmp files, to be placed at /opt/agent in the
  // image.
  write_file(project_ / "zandrel.yaml", R"(build:
  deps:
    - {path: {src: agent}, exclude: ["*.tmp"], dst: /opt/agent}
  elements:
    - images:
        - {name: img, script: p.sh}
)");
  write_file(project_ / "p.sh", "#!/bin/sh\n");
  write_file(project_ / "agent" / "run.sh", "run");
  write_file(project_ / "agent" / "x.tmp", "tmp");
  commit();
  fs::path deps = tmp_ / "deps";
  auto r = build({"--deps-dir", deps.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The copy goes under --deps-dir, named after the source directory and without the excluded
  // files.
  EXPECT_TRUE(fs::exists(deps / "agent" / "run.sh"));
  EXPECT_FALSE(fs::exists(deps / "agent" / "x.tmp"));
  std::string hcl = read_file(tmp_ / "project-0" / "main.pkr.hcl");
  // Each dependency is uploaded to /tmp/<name>_<index> and then moved to its destination with
  // sudo.
  EXPECT_NE(hcl.find("source      = \"" + (deps / "agent").string() + "\"\n      destination = \"/tmp/agent_0\""),
            std::string::npos)
      << hcl;
  EXPECT_NE(hcl.find("\"sudo mv /tmp/agent_0 /opt/agent\","), std::string::npos) << hcl;

  // Reusing the dependencies directory is an error of the copy.
  fs::remove_all(out_);
  // The directory from the first run is still there, so copying into it fails with status 1.
  r = build({"--deps-dir", deps.string()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  // A file that cannot be copied is reported in the program's words.
  fs::remove_all(out_);
  // Removing the directory lets the copy start afresh, so the failure below comes from the
  // dangling link alone.
  fs::remove_all(deps);
  fs::create_symlink(project_ / "gone", project_ / "agent" / "dangling");
  r = build({"--deps-dir", deps.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: [Errno 2] No such file or directory: '" + (project_ / "agent" / "dangling").string() +
                       "' -> '" + (deps / "agent" / "dangling").string() + "'"),
            std::string::npos)
      << r.out;
  // The "filesystem error" prefix of std::filesystem exceptions must not reach the user.
  EXPECT_EQ(r.out.find("filesystem error"), std::string::npos) << r.out;
}

TEST_F(BuildCommandTest, OutputDirectoriesThatHoldTheProjectAreRefused) {
  write_full_project(project_);
  commit();
  fs::path home = tmp_ / "home";
  // Relative paths resolve from the project as working directory: ".", "tools/.." and the
  // trailing-slash path name the project itself, ".." its parent, .git and manifests lie inside
  // the sources, home is HOME, and "/" holds everything. -f is given, which would empty the
  // output, so refusal must come before that.
  std::vector<std::string> outputs = {".", "..", project_.string() + "/", (project_ / ".git").string(),
                                      (project_ / ".git" / "objects").string(), "manifests", "tools/..", home.string(),
                                      "/"};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o);
    RunOptions opts;
    opts.env["PATH"] = buildtest::path_with(bin_);
    opts.cwd = project_;
    auto r = run_zandrel(home, {"build", ".", "-o", o, "-f", "--no-validate"}, opts);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The message quotes the path as it was given, followed by a reason.
    EXPECT_NE(r.out.find("Error: Refusing to use '" + o + "' as the output directory: "), std::string::npos) << r.out;
    // Nothing was touched.
    EXPECT_TRUE(fs::exists(project_ / ".git" / "HEAD"));
    EXPECT_TRUE(fs::exists(project_ / "manifests" / "core.yaml.j2"));
    EXPECT_TRUE(fs::exists(project_ / "zandrel.yaml"));
  }
  // An ordinary output directory inside the project is still emptied by --force.
  write_file(project_ / "output" / "stale.txt", "old");
  RunOptions opts;
  opts.env["PATH"] = buildtest::path_with(bin_);
  opts.cwd = project_;
  // Without -o the output is output/ inside the project, and -f clears it.
  auto r = run_zandrel(home, {"build", ".", "-f", "--no-validate"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(project_ / "output" / "stale.txt"));
}

TEST_F(BuildCommandTest, InterruptRemovesTemporaryDirectories) {
  write_file(project_ / "p.sh", "#!/bin/sh\n");
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - images:\n        - {name: core, script: p.sh}\n");
  commit();
  // A packer that waits in its build step until it is interrupted.
  fs::path slow = tmp_ / "slowbin";
  write_file(slow / "packer", "#!/bin/sh\n[ \"$1\" = build ] && { touch \"$MARK\"; sleep 5; }\nexit 0\n");
  make_executable(slow / "packer");
  fs::path tmpdir = tmp_ / "tmp";
  fs::create_directories(tmpdir);
  // zandrel runs in the background; the loop waits up to 100 * 0.1 = 10 seconds for the mark, grep
  // counts the zandrel- entries in TMPDIR, then SIGINT ends the build and its exit status is
  // printed.
  std::string script = "\"$ZANDREL\" build \"$PROJECT\" -o \"$OUT\" --no-validate >/dev/null 2>&1 & pid=$!\n"
                       "for i in $(seq 100); do [ -e \"$MARK\" ] && break; sleep 0.1; done\n"
                       "ls \"$TMPDIR\" | grep -c zandrel-\n"
                       "kill -INT $pid; wait $pid; echo \"status $?\"\n";
  RunOptions o;
  // The shell starts the binary itself, so the environment spells out the data directory, home and
  // TMPDIR.
  o.env = {{"PATH", slow.string() + ":" + buildtest::path_with(bin_)}, {"TMPDIR", tmpdir.string()},
           {"MARK", (tmp_ / "started").string()}, {"ZANDREL", testing_support::zandrel_binary().string()},
           {"PROJECT", project_.string()}, {"OUT", out_.string()}, {"HOME", (tmp_ / "home").string()},
           {"ZANDREL_DATA_DIR", (testing_support::source_dir() / "data").string()}};
  auto r = run_program({"bash", "-c", script}, o);
  EXPECT_EQ(r.out, "2\nstatus 1\n") << r.err;  // the dependencies and the work directory, then nothing
  // The message part runs only when the check fails, and then the iterator points at a leftover
  // entry.
  EXPECT_TRUE(fs::is_empty(tmpdir)) << fs::directory_iterator(tmpdir)->path();
}

TEST_F(BuildCommandTest, VersionsAndNamesAreSinglePathSegments) {
  write_file(project_ / "m.yaml", "name: m\n");
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - manifest: m.yaml\n");
  // A tag with '/' would turn the version into two path segments.
  commit("rel/2");
  auto r = build({"--no-validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Invalid element version 'rel/2': it holds '/'"), std::string::npos) << r.out << r.err;
  // Nothing was created for the refused version.
  EXPECT_FALSE(fs::exists(out_ / "zandrel-elements" / "m" / "rel"));

  git({"tag", "-d", "rel/2"});
  git({"tag", "1.0.0"});
  // "nan" stays nan and "true" becomes the directory True; each is still one path segment.
  struct Case { std::string var; std::string dir; } cases[] = {{"name=nan", "nan"}, {"name=true", "True"}};
  for (const auto& c : cases) {
    fs::remove_all(out_);
    r = build({"--no-validate", "--manifest-var", c.var});
    EXPECT_EQ(r.status, 0) << c.var << r.out << r.err;
    EXPECT_TRUE(fs::exists(out_ / "zandrel-elements" / c.dir / "1.0.0")) << c.var;
  }
}

// A project whose dependency is the project itself (`src: ..` beside a
// configuration in corvane/), built from inside it: the copy leaves out the
// build's own output and dependencies directories instead of failing.
TEST_F(BuildCommandTest, ADependencyHoldingTheBuildsOwnDirectoriesLeavesThemOut) {
  // src .. resolves from corvane/, so the dependency is the whole project, which also holds
  // output/ and deps/.
  write_file(project_ / "corvane" / "corvane.yaml", R"(build:
  deps:
    - {path: {src: ..}, dst: /opt/shop/src}
  elements:
    - images:
        - {name: img, script: p.sh}
)");
  write_file(project_ / "corvane" / "p.sh", "#!/bin/sh\n");
  write_file(project_ / "app.py", "print(1)\n");
  commit();
  RunOptions o;
  o.env["PATH"] = buildtest::path_with(bin_);
  o.cwd = project_;
  // Run from the project with a relative deps directory; the output defaults to output/ inside the
  // project.
  auto r = run_zandrel(tmp_ / "home", {"build", ".", "--deps-dir", "deps", "--no-validate"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The copy is named after the source directory, project.
  fs::path copy = project_ / "deps" / "project";
  EXPECT_TRUE(fs::exists(copy / "app.py"));
  EXPECT_TRUE(fs::exists(copy / "corvane" / "corvane.yaml"));
  EXPECT_FALSE(fs::exists(copy / "output"));
  EXPECT_FALSE(fs::exists(copy / "deps"));
  EXPECT_TRUE(fs::is_directory(project_ / "output"));

  // A source inside the dependencies directory is named as the fault.
  write_file(project_ / "corvane" / "corvane.yaml",
             "build:\n  deps:\n    - {path: {src: ../fetched/x}, dst: /x}\n  elements:\n    - images:\n"
             "        - {name: img, script: p.sh}\n");
  write_file(project_ / "fetched" / "x" / "f", "f");
  // fetched is now the dependencies directory and the source fetched/x lies inside it, which fails
  // with status 1.
  r = run_zandrel(tmp_ / "home", {"build", ".", "-f", "--deps-dir", "fetched", "--no-validate"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("lies in the build's own directory"), std::string::npos) << r.out;
}

// A failed build removes the output directory it made, so that the next
// run builds again instead of reporting success; one that was there before
// and not replaced stays.
TEST_F(BuildCommandTest, AFailedBuildLeavesNoOutputOfItsOwn) {
  write_file(project_ / "p.sh", "#!/bin/sh\n");
  write_file(project_ / "zandrel.yaml", "build:\n  elements:\n    - images:\n        - {name: core, script: p.sh}\n");
  commit();
  // Run twice: had the first failure left output behind, the second run would stop at the existing
  // directory and report success.
  for (int run = 0; run < 2; ++run) {
    auto r = build({"--no-validate"}, {{"PACKER_STANDIN_FAIL", "build"}});
    EXPECT_EQ(r.status, 1) << run << r.out << r.err;
    EXPECT_FALSE(fs::exists(out_)) << run;
  }
  // With --force the old output is replaced, so a failure leaves none.
  write_file(out_ / "old.txt", "old");
  auto r = build({"--no-validate", "-f"}, {{"PACKER_STANDIN_FAIL", "build"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(out_));
  // Without --force an existing output is left alone.
  write_file(out_ / "old.txt", "old");
  r = build({"--no-validate"}, {{"PACKER_STANDIN_FAIL", "build"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(out_ / "old.txt"), "old");

  // A missing packer is named with the command that installs it.
  fs::remove_all(out_);
  RunOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  r = run_zandrel(tmp_ / "home", {"build", project_.string(), "-o", out_.string(), "--no-validate"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: The program 'packer' is not installed: 'zandrel compute hypervisors init --packer' "
                       "installs it."),
            std::string::npos)
      << r.out;
  // The refused run created no output directory.
  EXPECT_FALSE(fs::exists(out_));
}
