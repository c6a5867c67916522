// Choosing a repository driver from settings, the push section or the
// command line.
#include <gtest/gtest.h>

#include "clients/entities.hpp"
#include "repo/fs_driver.hpp"
#include "repo/loader.hpp"
#include "repo/nginx_driver.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Runs fn and turns its outcome into one comparable string: the bare message of an
// UnableLoadDriverError, any other std::exception prefixed with "<other error> ", or "<no error>"
// when fn returns. A single EXPECT_EQ can then check both that the call failed and which exception
// type carried the message. Handlers are tried in order, so the driver error's handler must stay
// first.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
    return "<no error>";
  } catch (const UnableLoadDriverError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
}

}  // namespace

TEST(DriverRegistry, KindsAndLookupFailure) {
  // The group must hold exactly these two kinds, in this order.
  EXPECT_EQ(registered_drivers(REPO_DRIVERS_GROUP), (std::vector<std::string>{"fs", "nginx"}));
  // The lookup message names both the missing kind and the group it was looked up in.
  EXPECT_EQ(error_of([] { lookup_driver(REPO_DRIVERS_GROUP, "s3"); }), "Driver 's3' not found in group 'zandrel.repo.drivers'");
  // Configuration errors raised while a driver is built come back wrapped with the "Unable to load
  // driver '<kind>': " prefix. Here the URL scheme check rejects ftp.
  EXPECT_EQ(error_of([] { make_repo_driver("nginx", Json{{"url", "ftp://x"}}); }),
            "Unable to load driver 'nginx': Repository URL must begin with http:// or https://, got: 'ftp://x'");
  // A single "user:password" string is refused, because auth has to be a list.
  EXPECT_EQ(error_of([] { make_repo_driver("nginx", Json{{"url", "http://x"}, {"auth", "u:p"}}); }),
            "Unable to load driver 'nginx': 'auth' must be a list of user name and password");
  // A misspelled key is refused rather than silently ignored.
  EXPECT_EQ(error_of([] { make_repo_driver("nginx", Json{{"url", "http://x"}, {"ulr", "y"}}); }),
            "Unable to load driver 'nginx': Unknown parameter 'ulr' for the nginx repository driver");
}

TEST(LoadFromSettings, EntriesAndFailures) {
  TempDir dir;
  fs::path cfg = dir / "zandrelctl.yaml";
  // Three entries: prod is complete, local is an fs repository under the temporary directory, and
  // bare has no driver key.
  write_file(cfg, R"(repositories:
  prod:
    driver: nginx
    url: http://repo.example.invalid:8080/
    auth: [user, secret]
  local:
    driver: fs
    path: )" + (dir / "fsrepo").string() + R"(
  bare:
    url: http://x/
)");
  auto prod = load_repo_driver_from_settings(cfg.string(), "prod");
  // The driver's name is the key of its settings entry.
  EXPECT_EQ(prod->name(), "prod");
  // elements_path appends "zandrel-elements/" to the URL, and the URL's own trailing slash is not
  // doubled.
  EXPECT_EQ(prod->elements_path(), "http://repo.example.invalid:8080/zandrel-elements/");
  auto local = load_repo_driver_from_settings(cfg.string(), "local");
  // For the fs driver the path is joined with the segment and ends without a separator.
  EXPECT_EQ(local->elements_path(), (dir / "fsrepo" / "zandrel-elements").string());

  // These failures come back without the "<other error>" prefix, so unknown entries, entries with
  // no driver and missing files are all thrown as UnableLoadDriverError.
  EXPECT_EQ(error_of([&] { load_repo_driver_from_settings(cfg.string(), "stage"); }), "Repository stage not found in settings");
  EXPECT_EQ(error_of([&] { load_repo_driver_from_settings(cfg.string(), "bare"); }), "Driver not specified for repository bare");
  EXPECT_EQ(error_of([&] { load_repo_driver_from_settings((dir / "none.yaml").string(), "prod"); }),
            "Settings file " + (dir / "none.yaml").string() + " not found");
  // An empty path is put into the message as is, which leaves two spaces in it.
  EXPECT_EQ(error_of([&] { load_repo_driver_from_settings("", "prod"); }), "Settings file  not found");
  // An empty YAML file reads as having no repositories, not as a read error.
  write_file(dir / "empty.yaml", "");
  EXPECT_EQ(error_of([&] { load_repo_driver_from_settings((dir / "empty.yaml").string(), "prod"); }),
            "Repository prod not found in settings");
}

TEST(LoadRepoDriver, CommandLinePushSectionAndSettingsFallback) {
  TempDir dir;
  fs::path settings = dir / "settings.yaml";
  // The settings entry for the fallback cases below is written in YAML flow style.
  write_file(settings, "repositories:\n  shared: {driver: nginx, url: 'http://shared.invalid/'}\n");

  // A driver kind on the command line: nothing else is read.
  auto cli = load_repo_driver("zandrel.yaml", "", dir / "nowhere", "", "nginx",
                              {"url=http://127.0.0.1:8080", "auth=[\"u\", \"p=q\"]"});
  // The auth option was split at its first '=' only and accepted as a list, so the password keeps
  // its own '='. No settings entry or push target named this driver, so its name is empty.
  EXPECT_EQ(cli->name(), "");
  // The URL has no trailing slash, and one is still put before the segment.
  EXPECT_EQ(cli->elements_path(), "http://127.0.0.1:8080/zandrel-elements/");
  // An option with no '=' is thrown as InvalidVariableError itself, not wrapped as a driver load
  // failure.
  EXPECT_THROW(load_repo_driver("zandrel.yaml", "t", dir / "nowhere", "", "nginx", {"url"}), InvalidVariableError);
  // A typed value of the wrong type is the driver's failure to load.
  EXPECT_EQ(error_of([&] { load_repo_driver("", "t", dir.path(), "", "nginx", {"url=http://h", "auth=5"}); }),
            "Unable to load driver 'nginx': 'auth' must be a list of user name and password");

  // No build configuration: the settings file, by target.
  fs::path empty_project = dir / "empty";
  // An existing project directory with no build configuration in it.
  fs::create_directories(empty_project);
  EXPECT_EQ(load_repo_driver("zandrel.yaml", "shared", empty_project, settings.string())->name(), "shared");
  // A target missing from the settings gives the settings lookup's own message.
  EXPECT_EQ(error_of([&] { load_repo_driver("zandrel.yaml", "other", empty_project, settings.string()); }),
            "Repository other not found in settings");

  // A project with one target: used without naming it.
  fs::path one = dir / "one";
  // The configuration has a build section and exactly one push target.
  write_file(one / "zandrel.yaml", "build: {elements: []}\npush:\n  prod: {driver: nginx, url: 'http://prod.invalid/'}\n");
  // An empty target name picks the only push target.
  auto only = load_repo_driver("zandrel.yaml", "", one, settings.string());
  EXPECT_EQ(only->name(), "prod");
  EXPECT_EQ(only->elements_path(), "http://prod.invalid/zandrel-elements/");
  // A named target missing from the push section fails with the configuration's message, not the
  // settings one.
  EXPECT_EQ(error_of([&] { load_repo_driver("zandrel.yaml", "stage", one, settings.string()); }),
            "Target stage not found in the configuration");

  fs::path two = dir / "two";
  // This configuration sits in corvane/corvane.yaml, not in zandrel.yaml, and it is still read.
  write_file(two / "corvane" / "corvane.yaml", R"(push:
  prod: {driver: nginx, url: 'http://prod.invalid/'}
  stage: {url: 'http://stage.invalid/'}
)");
  // With two targets and none named, the error lists every target name.
  EXPECT_EQ(error_of([&] { load_repo_driver("zandrel.yaml", "", two, settings.string()); }),
            "Multiple push targets found (['prod', 'stage']) in the configuration. Please specify target.");
  // The stage target exists but has no driver key.
  EXPECT_EQ(error_of([&] { load_repo_driver("zandrel.yaml", "stage", two, settings.string()); }),
            "No driver specified in the configuration");

  // An empty push section falls back to the settings.
  fs::path none = dir / "none";
  write_file(none / "zandrel.yaml", "push: {}\n");
  EXPECT_EQ(load_repo_driver("zandrel.yaml", "shared", none, settings.string())->name(), "shared");
}
