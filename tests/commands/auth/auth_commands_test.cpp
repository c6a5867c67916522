// Two-factor login switched on and off against the realm simulator: turning
// it on through the binary, which is answered once the code is shown, the
// rest in process; the QR code is read back with a real decoder.
#include <httplib.h>

#include <thread>

#include "realm_test.hpp"

namespace {

using namespace testing_support;

const std::string kAdmin = "a0000000-0000-4000-8000-000000000001";
const std::string kUsers = "/v1/iam/users/";

const char* kSeed = R"(
users:
  - {uuid: a0000000-0000-4000-8000-000000000001, username: admin, password: s3cret, email: admin@example.org}
)";

const std::string kLight = "\x1b[0;37;47m  ";
const std::string kDark = "\x1b[0;37;40m  ";
const std::string kReset = "\x1b[0m";

// The cells of the drawn picture, or an empty grid when a line is not made
// of whole cells ending in the reset sequence.
std::vector<std::vector<bool>> picture_cells(const std::string& out) {
  std::vector<std::vector<bool>> rows;
  size_t at = out.find(kLight);
  while (at != std::string::npos && out.compare(at, kLight.size(), kLight) == 0) {
    std::vector<bool> row;
    while (true) {
      if (out.compare(at, kLight.size(), kLight) == 0) row.push_back(false);
      else if (out.compare(at, kDark.size(), kDark) == 0) row.push_back(true);
      else break;
      at += kLight.size();
    }
    if (out.compare(at, kReset.size() + 1, kReset + "\n") != 0) return {};
    rows.push_back(row);
    at += kReset.size() + 1;
  }
  return rows;
}

// What a phone app would read: the cells as a black-and-white image,
// decoded by zbarimg.
std::string scan(const std::vector<std::vector<bool>>& cells, const TempDir& dir) {
  const int scale = 8, border = 4;  // pixels per cell; extra light cells around
  int n = static_cast<int>(cells.size());
  int side = (n + 2 * border) * scale;
  std::string pbm = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int cy = y / scale - border, cx = x / scale - border;
      bool dark = cy >= 0 && cx >= 0 && cy < n && cx < n && cells[cy][cx];
      pbm += dark ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  write_file(dir / "code.pbm", pbm);
  auto r = run_program({"zbarimg", "--raw", "-q", (dir / "code.pbm").string()});
  std::string text = r.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class AuthTest : public RealmTest {
protected:
  static void SetUpTestSuite() { start_realm(kSeed); }
  static void TearDownTestSuite() { stop_realm(); }

  // The URI line once the command has printed it whole.
  static std::optional<std::string> printed_uri(const std::string& out) {
    auto at = out.find("otpauth://");
    if (at == std::string::npos) return std::nullopt;
    auto end = out.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return out.substr(at, end - at);
  }
  static std::string current_code() {
    return sim().get("/__sim/otp?username=admin").json()["code"].get<std::string>();
  }

  // `auth enable-otp` answering the code question with `code` (the app's
  // current code when empty) once the URI is shown.
  RunResult enable(std::vector<std::string> extra, std::optional<std::string> input, const std::string& code = "",
                   bool verbose = false) {
    std::vector<std::string> args{"-e", sim().url(), "-u", "admin", "-p", "s3cret", "auth", "enable-otp"};
    if (verbose) args.insert(args.begin(), "-vvv");
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o;
    o.input = std::move(input);
    o.timeout_seconds = 30;
    o.answer = [code](const std::string& out) -> std::optional<std::string> {
      if (!printed_uri(out)) return std::nullopt;
      return (code.empty() ? current_code() : code) + "\n";
    };
    return run_zandrel(home.path(), args, o);
  }
};

TEST_F(AuthTest, EnableShowsAScannableCodeAndLoginThenNeedsACode) {
  auto r = enable({"-p", "s3cret"}, std::nullopt);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto uri = printed_uri(r.out);
  ASSERT_TRUE(uri);
  EXPECT_EQ(r.out.rfind("Scan this QR code with your authenticator app:\n", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "Two-factor authentication enabled for user " + kAdmin)) << r.out;
  // Only the code was asked for.
  EXPECT_TRUE(has(r.err, "Enter the 6-digit code from your authenticator app"));
  EXPECT_FALSE(has(r.err, "Enter your current password"));
  EXPECT_EQ(last_body("POST", kUsers + kAdmin + "/actions/enable_otp/invoke"), (json{{"password", "s3cret"}}));

  // N + 2 lines of N + 2 cells, framed by light cells, and the URI below.
  auto cells = picture_cells(r.out);
  ASSERT_GE(cells.size(), 23u);
  size_t side = cells.size();
  for (const auto& row : cells) {
    ASSERT_EQ(row.size(), side);
    EXPECT_FALSE(row.front() || row.back());
  }
  for (bool dark : cells.front()) EXPECT_FALSE(dark);
  for (bool dark : cells.back()) EXPECT_FALSE(dark);
  EXPECT_TRUE(has(r.out, kReset + "\n" + *uri + "\n"));
  TempDir dir;
  EXPECT_EQ(scan(cells, dir), *uri);

  // A fresh login now needs the code.
  TempDir other;
  auto no_code = run_zandrel_in_process(other.path(), {"-e", sim().url(), "-u", "admin", "-p", "s3cret", "iam", "introspect"},
                             {.input = "\n"});
  EXPECT_NE(no_code.status, 0);
  auto with_code = run_zandrel_in_process(
      other.path(), {"-e", sim().url(), "-u", "admin", "-p", "s3cret", "--otp-code", current_code(), "iam", "introspect"});
  EXPECT_EQ(with_code.status, 0) << with_code.out << with_code.err;

  // Disabling with the password asked for.
  auto off = run_zandrel_in_process(home.path(), {"-e", sim().url(), "-u", "admin", "-p", "s3cret", "--otp-code", current_code(),
                                       "auth", "disable-otp"},
                         {.input = "s3cret\n"});
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_TRUE(has(off.err, "Enter your current password"));
  EXPECT_TRUE(has(off.out, "Two-factor authentication disabled for user " + kAdmin));
  EXPECT_EQ(stored(kUsers, kAdmin)["otp_enabled"], false);
}

TEST_F(AuthTest, FailuresEndWithTheirOwnTextAndShowNoSecret) {
  // A wrong first code: the service's refusal, and two-factor stays off.
  auto wrong = enable({}, "s3cret\n", "12345x", true);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(has(wrong.err, "Error: ")) << wrong.err;
  EXPECT_TRUE(has(wrong.err, "Invalid OTP code")) << wrong.err;
  EXPECT_EQ(stored(kUsers, kAdmin)["otp_enabled"], false);
  // Neither the password nor the shared secret reaches the log or an error.
  auto uri = printed_uri(wrong.out);
  ASSERT_TRUE(uri);
  std::string secret = uri->substr(uri->find("secret=") + 7);
  secret = secret.substr(0, secret.find('&'));
  EXPECT_FALSE(has(wrong.err, "s3cret")) << wrong.err;
  EXPECT_FALSE(has(wrong.err, secret)) << wrong.err;
  EXPECT_TRUE(has(wrong.err, "HTTP request")) << "the log is on";

  // A wrong password: nothing is shown.
  auto bad = run_zandrel_in_process(home.path(), {"-e", sim().url(), "-u", "admin", "-p", "s3cret", "auth", "enable-otp", "-p",
                                       "nope"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(has(bad.err, "Password does not match")) << bad.err;
  EXPECT_FALSE(has(bad.out, "otpauth://"));

  // A cancelled password question sends nothing.
  sim().reset();
  auto cancelled = run_zandrel_in_process(home.path(), {"-e", sim().url(), "-u", "admin", "-p", "s3cret", "auth", "disable-otp"});
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_TRUE(has(cancelled.err, "Aborted!")) << cancelled.err;
  for (const auto& call : api_calls()) EXPECT_FALSE(has(call, "disable_otp")) << call;
}

TEST_F(AuthTest, NoUserInTheAnswerEndsBeforeThePasswordQuestion) {
  httplib::Server server;
  server.Post(R"(/v1/iam/clients/default/actions/get_token/invoke)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token": "t", "refresh_token": "r", "token_type": "bearer", "expires_in": 600,
                        "refresh_expires_in": 600, "scope": null})",
                    "application/json");
  });
  server.Get(R"(/v1/iam/clients/default/actions/me)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user": {"username": "admin"}})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto r = run_zandrel_in_process(home.path(), {"-e", "http://127.0.0.1:" + std::to_string(port), "-u", "admin", "-p", "x",
                                     "auth", "enable-otp"});
  server.stop();
  serving.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Unable to get current user UUID from token")) << r.err;
  EXPECT_FALSE(has(r.err, "Enter your current password")) << r.err;
}

}  // namespace
