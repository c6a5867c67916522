// The packer image builder: the generated project files and the packer runs,
// with the packer stand-in on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_packer.hpp"
#include "utils/process.hpp"
#include "builder/image_builder.hpp"
#include "utils/errors.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Both error() and warning() append to warnings, so a test that counts warnings also counts
// errors, while info lines are kept apart in infos.
struct RecordingLogger : AbstractLogger {
  std::vector<std::string> warnings, infos;
  void error(const std::string& m) override { warnings.push_back(m); }
  void warning(const std::string& m) override { warnings.push_back(m); }
  void info(const std::string& m) override { infos.push_back(m); }
};

class PackerBuilderTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("ZANDREL_DATA_DIR", (testing_support::source_dir() / "data").c_str(), 1);
    bin_ = buildtest::install_fake_packer(tmp_.path());
    old_path_ = getenv("PATH");
    setenv("PATH", buildtest::path_with(bin_).c_str(), 1);
    // work_ is the project directory that pre_build writes main.pkr.hcl, the copied profile files
    // and any key file into; it is created before any test uses it.
    work_ = tmp_ / "work";
    fs::create_directories(work_);
    // A fresh logger for each test lets warning counts start from zero.
    logger_ = std::make_shared<RecordingLogger>();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("PACKER_STANDIN_FAIL");
  }

  // The script path is fixed, so the expected build files can name "/project/scripts/provision.sh"
  // literally. The profile keeps its underscores and the name becomes the source's name.
  Image image(const std::string& profile, const std::string& name) {
    Image img;
    img.script = "/project/scripts/provision.sh";
    img.profile = profile;
    img.name = name;
    return img;
  }

  std::string main_file() { return read_file(work_ / "main.pkr.hcl"); }

  TempDir tmp_;
  fs::path bin_, work_;
  std::string old_path_;
  std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace

// With no envs, dependencies or keys, the two optional spots in the template become lines that
// hold only two spaces, and the comparison is exact, so even that whitespace counts. The profile
// "zandrel_base_minimal" turns into the source "qemu.zandrel-base-minimal": underscores become
// dashes. The env block holds only CRV_IMAGE_PROFILE.
TEST_F(PackerBuilderTest, BuildFileOfAnImageWithoutEnvsOrDependencies) {
  PackerBuilder builder(logger_);
  Image img = image("zandrel_base_minimal", "core");
  // The arguments are the work directory, the image, the dependencies, the developer key text and
  // the output directory; an empty key text means no key file.
  builder.pre_build(work_, img, {}, "", "/out/core");
  const std::string expected = R"(
variable "output_directory" {
  type    = string
  default = "/out/core"
}

build {
  source "qemu.zandrel-base-minimal" {
    name = "core"
  }

  

  provisioner "shell" {
    execute_command = "sudo -S env {{ .Vars }} {{ .Path }}"
    script          = "/project/scripts/provision.sh"
    env             = {
      CRV_IMAGE_PROFILE = "zandrel_base_minimal"

    }
  }

  
}
)";
  EXPECT_EQ(main_file(), expected);
  // Without developer keys nothing is written for them.
  EXPECT_FALSE(fs::exists(work_ / "__dev_keys"));
  // The profile's own files sit beside the build file.
  EXPECT_TRUE(fs::exists(work_ / "zandrel-base-minimal.pkr.hcl"));
  EXPECT_TRUE(fs::exists(work_ / "plugins.pkr.hcl"));
  // pre_build runs only "packer init" on the work directory; the build step belongs to run.
  EXPECT_EQ(read_file(tmp_ / "packer.log"), "init " + work_.string() + "\n");
}

// In resolve_envs, "APP_*" expands to every set variable that matches, here APP_A then APP_B.
// "LEVEL=3" falls back to 3 because LEVEL is unset, and a bare unset name gives an empty value.
TEST_F(PackerBuilderTest, EnvironmentEntries) {
  setenv("APP_A", "1", 1);
  setenv("APP_B", "2", 1);
  unsetenv("LEVEL");
  unsetenv("ZT_UNSET_NAME");
  std::string lines = resolve_envs({"APP_*", "LEVEL=3", "ZT_UNSET_NAME"});
  EXPECT_NE(lines.find("APP_A=\"1\"\nAPP_B=\"2\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("LEVEL=\"3\"\nZT_UNSET_NAME=\"\""), std::string::npos) << lines;
  setenv("LEVEL", "5", 1);
  // A set variable wins over the default, and spaces around the name and the value are trimmed: "
  // LEVEL = 3 " with LEVEL=5 yields LEVEL="5".
  EXPECT_EQ(resolve_envs({" LEVEL = 3 "}), "LEVEL=\"5\"");
  EXPECT_EQ(resolve_envs({}), "");
  // An entry with two '=' signs is rejected rather than being split.
  EXPECT_THROW(resolve_envs({"A=B=C"}), ValueError);

  PackerBuilder builder(logger_);
  Image img = image("ubuntu_24", "web");
  img.envs = std::vector<std::string>{"LEVEL"};
  builder.pre_build(work_, img, {}, "", "/out/web");
  // The resolved lines go into the env block right after the profile entry, without indentation.
  EXPECT_NE(main_file().find("      CRV_IMAGE_PROFILE = \"ubuntu_24\"\nLEVEL=\"5\"\n    }\n"), std::string::npos) << main_file();
  // These variables are process-wide, so they are removed to keep the following tests independent.
  unsetenv("APP_A");
  unsetenv("APP_B");
  unsetenv("LEVEL");

  // A bad entry stops before packer runs.
  img.envs = std::vector<std::string>{"A=B=C"};
  EXPECT_THROW(builder.pre_build(work_, img, {}, "", "/out/web"), ValueError);
}

// A format other than raw is replaced by raw, both in the written file and in img.override, with a
// single warning. The keys keep their given order, and profile_version = "latest" is appended
// last.
TEST_F(PackerBuilderTest, OverridesFile) {
  PackerBuilder builder(logger_);
  Image img = image("ubuntu_24", "web");
  img.override = Json::parse(R"({"img_format": "qcow2", "disk_size": "20G", "memory": 4096, "headless": true})");
  builder.pre_build(work_, img, {}, "", "/out/web");
  // Text values are quoted while numbers and booleans are written bare. The lines are joined by
  // newlines, and the file has no trailing newline.
  EXPECT_EQ(read_file(work_ / "overrides.auto.pkrvars.hcl"),
            "img_format = \"raw\"\ndisk_size = \"20G\"\nmemory = 4096\nheadless = true\nprofile_version = \"latest\"");
  ASSERT_EQ(logger_->warnings.size(), 1u);
  EXPECT_EQ(logger_->warnings[0], "Packer uses only 'raw' format. The output will be converted to the specified format.");
  EXPECT_EQ((*img.override)["img_format"], "raw");

  // A profile that doesn't declare profile_version gets no such line.
  write_file(tmp_ / "prof" / "p.pkr.hcl", "variable \"img_format\" {}\n");
  // A declaration that sits only in plugins.pkr.hcl does not count, so profile_version is still
  // reported as undeclared.
  write_file(tmp_ / "prof" / "plugins.pkr.hcl", "variable \"profile_version\" {}\n");
  EXPECT_FALSE(profile_declares_variable(tmp_ / "prof", "profile_version"));
  EXPECT_TRUE(profile_declares_variable(tmp_ / "prof", "img_format"));
  // Single quotes, leading spaces and no space before the brace are still recognised as a
  // declaration.
  write_file(tmp_ / "prof" / "q.pkr.hcl", "  variable 'profile_version'{\n");
  EXPECT_TRUE(profile_declares_variable(tmp_ / "prof", "profile_version"));
  // Names match whole: "profile" is not found through "profile_version".
  EXPECT_FALSE(profile_declares_variable(tmp_ / "prof", "profile"));

  EXPECT_EQ(variable_file_content(Json::object()), "");
  // Quotes in a text value can't end the string early.
  EXPECT_EQ(PackerVariable({"x", "a\"b"}).render(), "x = \"a\\\"b\"");
}

TEST_F(PackerBuilderTest, EveryProfileDeclaresWhatTheBuildNeeds) {
  for (std::string p : {"ubuntu_24", "ubuntu_26", "ubuntu_26_minimal", "debian_12", "zandrel_base",
                        "zandrel_base_minimal", "zandrel_custom"}) {
    fs::path dir = packer_profile_dir(p);
    std::string dashed = dashed_profile(p);
    ASSERT_TRUE(fs::exists(dir / "plugins.pkr.hcl")) << p;
    std::string text = read_file(dir / (dashed + ".pkr.hcl"));
    EXPECT_NE(text.find("source \"qemu\" \"" + dashed + "\""), std::string::npos) << p;
    EXPECT_TRUE(profile_declares_variable(dir, "img_format")) << p;
    EXPECT_TRUE(profile_declares_variable(dir, "iso_checksum")) << p;
    EXPECT_FALSE(profile_declares_variable(dir, "output_directory")) << p;
    EXPECT_NE(text.find("vm_name          = \"${source.name}.raw\""), std::string::npos) << p;
    EXPECT_NE(text.find("output_directory = var.output_directory"), std::string::npos) << p;
  }
}

// The first dependency reads an unset variable, so it has no local path; it is skipped with a
// warning instead of failing the build. The numbering still counts it as 0, so the two copies
// bound for /opt/app get the distinct temporary names app_1 and app_2.
TEST_F(PackerBuilderTest, DependencyProvisionersAndDeveloperKeys) {
  write_file(tmp_ / "src" / "a" / "f.txt", "a");
  write_file(tmp_ / "src" / "b.txt", "b");
  fs::path deps_dir = tmp_ / "deps";
  fs::create_directories(deps_dir);
  unsetenv("ZT_MISSING_DEP");
  Dependencies deps;
  deps.push_back(std::make_unique<LocalEnvPathDependency>("ZT_MISSING_DEP", "/opt/skipped", true, tmp_.path()));
  deps.push_back(std::make_unique<LocalPathDependency>(tmp_ / "src" / "a", "/opt/app"));
  deps.push_back(std::make_unique<LocalPathDependency>(tmp_ / "src" / "b.txt", "/opt/app"));
  // fetch copies each source into deps_dir, and the file provisioners upload those copies
  // (deps_dir/a) rather than the original sources.
  for (auto& d : deps) d->fetch(deps_dir);

  PackerBuilder builder(logger_);
  Image img = image("debian_12", "db");
  builder.pre_build(work_, img, deps, "ssh-ed25519 AAAA dev\n", "/out/db");
  std::string text = main_file();
  // Each dependency becomes two provisioners: a file upload to /tmp/<last part of
  // destination>_<index>, then a shell step that creates the destination's parent and moves the
  // upload into place.
  std::string dep1 = "\n  provisioner \"file\" {\n      source      = \"" + (deps_dir / "a").string() +
                     "\"\n      destination = \"/tmp/app_1\"\n  }\n  provisioner \"shell\" {\n    inline = [\n"
                     "      \"sudo mkdir -p /opt\",\n      \"sudo mv /tmp/app_1 /opt/app\",\n    ]\n  }\n";
  std::string dep2 = "\n  provisioner \"file\" {\n      source      = \"" + (deps_dir / "b.txt").string() +
                     "\"\n      destination = \"/tmp/app_2\"\n  }\n  provisioner \"shell\" {\n    inline = [\n"
                     "      \"sudo mkdir -p /opt\",\n      \"sudo mv /tmp/app_2 /opt/app\",\n    ]\n  }\n";
  // The dependency blocks sit between the source block and the script provisioner, so they are in
  // place before provision.sh runs.
  EXPECT_NE(text.find("  }\n\n  " + dep1 + "\n" + dep2 + "\n\n  provisioner \"shell\" {\n    execute_command"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/tmp/skipped"), std::string::npos);
  ASSERT_EQ(logger_->warnings.size(), 1u);
  EXPECT_EQ(logger_->warnings[0], "Dependency /opt/skipped has no local path and will be skipped");

  // The key text is written verbatim to __dev_keys in the work directory. Its upload block comes
  // last, after the script provisioner.
  EXPECT_EQ(read_file(work_ / "__dev_keys"), "ssh-ed25519 AAAA dev\n");
  std::string keys = "\n  provisioner \"file\" {\n      source      = \"" + (work_ / "__dev_keys").string() +
                     "\"\n      destination = \"/tmp/__dev_keys\"\n  }\n";
  EXPECT_NE(text.find("    }\n  }\n\n  " + keys + "\n}\n"), std::string::npos) << text;
}

// Each case is traced through the generated text. Plain "/opt" stays bare, while parts with
// spaces, ';', '$(' or quotes are wrapped in single quotes. An inner single quote becomes '\''
// with its backslashes doubled for HCL. "${" becomes "$${" so HCL does not interpolate it, and
// double quotes are escaped. A single dependency takes index 0.
TEST_F(PackerBuilderTest, HostileValuesAreQuotedAndEscaped) {
  // Destinations reach the VM's shell as single words inside HCL texts.
  struct Case { std::string dst; std::string mkdir_line; std::string mv_line; } cases[] = {
      {"/opt/my app", "\"sudo mkdir -p /opt\"", "\"sudo mv '/tmp/my app_0' '/opt/my app'\""},
      {"/opt/a;rm -rf ~", "\"sudo mkdir -p /opt\"", "\"sudo mv '/tmp/a;rm -rf ~_0' '/opt/a;rm -rf ~'\""},
      {"/o$(id)/it's", "\"sudo mkdir -p '/o$(id)'\"", "\"sudo mv '/tmp/it'\\\\''s_0' '/o$(id)/it'\\\\''s'\""},
      {"/opt/${x}\"y", "\"sudo mkdir -p /opt\"", "\"sudo mv '/tmp/$${x}\\\"y_0' '/opt/$${x}\\\"y'\""},
  };
  write_file(tmp_ / "src" / "f.txt", "f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    Dependencies deps;
    deps.push_back(std::make_unique<LocalPathDependency>(tmp_ / "src" / "f.txt", c.dst));
    // The pointer difference gives each case its own fetch directory, so one case's copy cannot
    // overwrite another's.
    deps[0]->fetch(tmp_ / ("deps" + std::to_string(&c - cases)));
    PackerBuilder builder(logger_);
    Image img = image("debian_12", "db");
    builder.pre_build(work_, img, deps, "", "/out/db");
    std::string text = main_file();
    EXPECT_NE(text.find("      " + c.mkdir_line + ",\n      " + c.mv_line + ",\n"), std::string::npos) << text;
  }

  // Overrides: texts anywhere inside lists and mappings are escaped; names
  // must be plain.
  EXPECT_EQ(PackerVariable({"tags", Json::parse(R"(["${x}", {"k\"": "%{y}"}])")}).render(),
            "tags = [\"$${x}\",{\"k\\\"\":\"%%{y}\"}]");
  // A space, quote, newline, leading digit or empty name is rejected. Letters, digits, dashes and
  // underscores pass, as "disk-size_2" shows.
  for (const char* name : {"a b", "x\"=1", "", "1st", "a\nb"})
    EXPECT_THROW(PackerVariable({name, 1}).render(), ValueError) << name;
  EXPECT_EQ(PackerVariable({"disk-size_2", 1}).render(), "disk-size_2 = 1");
  // Environment entries that contain a space, ';', '$' or '"' are refused before anything is
  // written.
  for (const char* entry : {"A B", "A;B=1", "$X", "A\"=1"}) EXPECT_THROW(resolve_envs({entry}), ValueError) << entry;
}

// run does pre_build and then "packer build -parallel-builds=1". Packer writes into out/core, and
// afterwards only out/core.raw is left: the temporary directory and .packer-state are removed.
TEST_F(PackerBuilderTest, RunMovesTheImageAndRemovesTheTemporaryOutput) {
  fs::path out = tmp_ / "images";
  fs::create_directories(out);
  PackerBuilder builder(logger_);
  Image img = image("ubuntu_24", "core");
  builder.run(work_, img, {}, "", out);
  EXPECT_TRUE(fs::exists(out / "core.raw"));
  EXPECT_FALSE(fs::exists(out / "core"));
  EXPECT_FALSE(fs::exists(out / ".packer-state"));
  EXPECT_EQ(read_file(tmp_ / "packer.log"),
            "init " + work_.string() + "\nbuild -parallel-builds=1 " + work_.string() + "\n");
}

TEST_F(PackerBuilderTest, FailingPackerNamesTheCommand) {
  fs::path out = tmp_ / "images";
  fs::create_directories(out);
  for (std::string step : {"init", "build"}) {
    setenv("PACKER_STANDIN_FAIL", step.c_str(), 1);
    PackerBuilder builder(logger_);
    Image img = image("ubuntu_24", "core");
    // The directory is created beforehand so the test can show that run removes it on failure.
    fs::create_directories(out / "core");  // as if packer had begun writing
    try {
      builder.run(work_, img, {}, "", out);
      FAIL() << "no error for " << step;
    } catch (const RunException& e) {
      EXPECT_NE(std::string(e.what()).find("packer " + step), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("exit status 3"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out / "core"));
  }
}
