// Child processes, the status line and log masking.
#include <gtest/gtest.h>

#include "utils/errors.hpp"
#include "output/console.hpp"
#include "output/status.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <functional>

using namespace zandrel;

TEST(Runsh, LazyHandleCollectsOutputOnce) {
  auto r = runsh("echo out; echo err >&2; exit 3");
  // Before any result is asked for, str() shows exit_code=None; after exit_code() it shows 3, so
  // the run is awaited on the first query and its results kept for later calls.
  EXPECT_EQ(r->str(), "ShellCommandResult(command=echo out; echo err >&2; exit 3, exit_code=None)");
  EXPECT_EQ(r->exit_code(), 3);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->output(), "out\n");
  EXPECT_EQ(r->stderr_text(), "err\n");
  EXPECT_EQ(r->str(), "ShellCommandResult(command=echo out; echo err >&2; exit 3, exit_code=3)");
  try {
    // On a non-zero exit raise_on_result throws a RunException whose text embeds the captured
    // stderr.
    r->raise_on_result();
    FAIL();
  } catch (const RunException& e) {
    EXPECT_STREQ(e.what(), "Error has occurred during shell command execution: err\n.");
  }
  auto ok = runsh("true");
  // On success raise_on_result returns the handle itself, so calls can be chained.
  EXPECT_EQ(&ok->raise_on_result(), ok.get());
  // A true second argument prefixes "sudo " to the command text.
  EXPECT_EQ(runsh("ls", true)->command(), "sudo ls");
}

TEST(Runsh, LargeOutputDoesNotDeadlock) {
  // 300000 bytes on each of stdout and stderr exceed a Linux pipe's default 64 KiB buffer, so both
  // must be read together or the child would block writing one while the parent waits on the
  // other.
  auto r = runsh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  EXPECT_EQ(r->output().size(), 300000u);
  EXPECT_EQ(r->stderr_text().size(), 300000u);
}

TEST(RunCommand, CapturesEnvInputAndFailures) {
  // Arguments after the command are the check flag, extra environment, the sudo flag and text fed
  // to stdin; ZX comes from the environment and cat echoes the input.
  auto r = run_command(std::vector<std::string>{"sh", "-c", "printf '%s' \"$ZX\"; cat"}, true,
                       std::map<std::string, std::string>{{"ZX", "from-env "}}, false, std::string("from-input"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "from-env from-input");
  try {
    // With checking on, a failing command throws a RunException naming the argument list in list
    // form and the stderr text.
    run_command(std::vector<std::string>{"sh", "-c", "echo bad >&2; exit 2"});
    FAIL();
  } catch (const RunException& e) {
    EXPECT_STREQ(e.what(), "Command failed: ['sh', '-c', 'echo bad >&2; exit 2']\nError: bad\n");
  }
  // With checking off, the failing exit code is returned instead.
  auto unchecked = run_command(std::vector<std::string>{"false"}, false);
  EXPECT_EQ(unchecked.exit_code, 1);
  EXPECT_THROW(run_command(std::vector<std::string>{"no-such-program-zx"}), FileNotFoundError);
  try {
    // The string form of a command names the command as written in its message.
    run_command(std::string("false"));
    FAIL();
  } catch (const RunException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Command failed: false\n", 0), 0u);
  }
}

TEST(StatusDone, SilencesTheConsoleLoggerAndRestoresItOnFailure) {
  AbstractLogger* before = &console_logger();
  testing::internal::CaptureStdout();
  // While the callback runs, console_logger() is another logger, so its info output reaches no
  // stdout; the original comes back even when the callback throws.
  EXPECT_THROW(status_done("Working", [&] {
                 EXPECT_NE(&console_logger(), before);
                 console_logger().info("hidden");
                 throw ValueError("boom");
               }),
               ValueError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(&console_logger(), before);
  testing::internal::CaptureStdout();
  // On success the label is printed after "✓ ".
  status_done("Done it", [] {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✓ Done it\n");
}

TEST(Log, SecretsAreMasked) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {R"(body: {"username": "bob", "password": "s3cr\"et"})", R"(body: {"username": "bob", "password": "***"})"},
      {"grant_type=password&username=bob&password=hunter2&scope=x", "grant_type=password&username=bob&password=***&scope=x"},
      {R"({"access_token": "a1", "refresh_token": "r1"})", R"({"access_token": "***", "refresh_token": "***"})"},
      {"X-OTP: 123456", "X-OTP: ***"},
      {"nothing secret here", "nothing secret here"},
      {R"({"old_password": "a", "new_password": "b", "code": 123456, "otp_secret": "c", "confirmation_code": "d"})",
       R"({"old_password": "***", "new_password": "***", "code": ***, "otp_secret": "***", "confirmation_code": "***"})"},
      {"GET http://h/v1/x?otp_code=42&name=a&api_key=k", "GET http://h/v1/x?otp_code=***&name=a&api_key=***"},
      {"{Cookie: sid=1, Accept: */*, X-Auth-Token: t}", "{Cookie: ***, Accept: */*, X-Auth-Token: ***}"},
      {"{'client_secret': 'x'}", "{'client_secret': '***'}"},
      {R"({"password": "unterminated)", R"({"password": "***)"},
      {R"({"ssh_keys": ["a"], "name": "token"})", R"({"ssh_keys": ["a"], "name": "token"})"},
      {"password=", "password="},
  };
  // Values of secret-looking keys become *** in headers, JSON, query strings and single-quoted
  // keys; an unterminated value is masked to the end, "token" as a value is left alone, and
  // "password=" with nothing after it is unchanged.
  for (auto& c : cases) EXPECT_EQ(log::mask_secrets(c.in), c.want);
  // Huge values and many keys cost linear time and no stack.
  std::string big = "Authorization: Bearer " + std::string(300000, 'a');
  EXPECT_EQ(log::mask_secrets(big), "Authorization: Bearer ***");
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "\"token\": \"";
  // 20000 unterminated token openings; only a result is required.
  EXPECT_FALSE(log::mask_secrets(many).empty());
}

// A program that is not installed is named with the way to get it, by each
// way of starting a child, also when sudo is to run it.
TEST(MissingPrograms, AreNamedWithTheirPackage) {
  // Only the fake tools on PATH; their sudo runs the rest of its line.
  const char* old = std::getenv("PATH");
  // The old PATH is saved here and restored after the cases; failed EXPECTs do not return early,
  // so the restore still runs.
  const std::string saved = old ? old : "";
  // PATH is only the test's fake tools directory.
  setenv("PATH", (testing_support::source_dir() / "tests/support/bin").c_str(), 1);
  struct Case { std::function<void()> run; std::string message; } cases[] = {
      {[] { run_command(std::vector<std::string>{"qemu-img", "info", "x"}); },
       "The program 'qemu-img' is not installed: install the Debian package qemu-utils."},
      {[] { run_child({"packer", "init", "."}); },
       "The program 'packer' is not installed: 'zandrel compute hypervisors init --packer' installs it."},
      {[] { run_attached({"vim", "f"}); }, "The program 'vim' is not installed: install the Debian package vim."},
      {[] { run_command(std::vector<std::string>{"rsync", "-a"}); },
       "The program 'rsync' is not installed: install the Debian package rsync."},
      // Through sudo (its own directories are searched too, so these are
      // programs this machine lacks).
      {[] { run_command(std::vector<std::string>{"nano", "f"}, true, std::nullopt, /*sudo=*/true); },
       "The program 'nano' is not installed: install the Debian package nano."},
      {[] { run_command(std::vector<std::string>{"sudo", "-n", "-u", "root", "packer", "build"}); },
       "The program 'packer' is not installed: 'zandrel compute hypervisors init --packer' installs it."},
      {[] { run_command(std::vector<std::string>{"frob"}); }, "The program 'frob' is not installed (it is not on PATH)."},
  };
  // Each case must throw FileNotFoundError with exactly the given message; any other
  // std::exception is recorded with "other error: " before its text, and no exception at all
  // leaves got empty, so all three show up as a mismatch.
  for (const auto& c : cases) {
    std::string got;
    try {
      c.run();
    } catch (const FileNotFoundError& e) {
      got = e.what();
    } catch (const std::exception& e) {
      got = std::string("other error: ") + e.what();
    }
    EXPECT_EQ(got, c.message);
  }
  setenv("PATH", saved.c_str(), 1);
}
