// Whatever a peer answers, `zandrel` ends with one red error line and status
// 1 within its time-outs: never a crash, never a hang.
#include <gtest/gtest.h>

#include <chrono>

#include "raw_server.hpp"
#include "test_support.hpp"

using namespace testing_support;

namespace {

RunResult list_users(const TempDir& home, const std::string& endpoint) {
  RunOptions o;
  o.timeout_seconds = 20;
  return run_zandrel(home.path(), {"-s", "-e", endpoint, "-a", "token", "iam", "users", "list"}, o);
}

size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

TEST(BadAnswers, EachEndsWithOneErrorLine) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expected_start;
  } cases[] = {
      {"html page with 200", http_answer(200, "<html><body>\n<h1>Welcome</h1>\n</body></html>", "text/html"),
       "Error: The answer to GET "},
      {"not json", http_answer(200, "users: none", "text/plain"), "Error: The answer to GET "},
      {"error page", http_answer(502, "<html>Bad Gateway</html>", "text/html"), "Error: [502] <html>Bad Gateway</html>"},
      {"server error", http_answer(500, R"({"error":"boom"})"), R"(Error: [500] {"error":"boom"})"},
      {"not found", http_answer(404, "nothing here", "text/plain"), "Error: [404] nothing here"},
      {"cut body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\nConnection: close\r\n\r\n[{\"uuid\":",
       "Error: GET "},
      {"no answer at all", "", "Error: GET "},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", "Error: GET "},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    auto r = list_users(home, server.url());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.expected_start, 0), 0u) << r.out;
    if (c.name != "html page with 200") {
      EXPECT_EQ(r.err, "");
    }
    // Only the error page's own line breaks may add lines.
    EXPECT_LE(lines(r.out), 1u + lines(c.answer.substr(c.answer.find("\r\n\r\n") == std::string::npos ? 0 : c.answer.find("\r\n\r\n"))));
  }
}

TEST(BadAnswers, RefusedAndSilentPeers) {
  TempDir home;
  int port = free_port();
  auto refused = list_users(home, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out.rfind("Error: GET http://127.0.0.1:" + std::to_string(port) + "/v1/iam/users/: ", 0), 0u)
      << refused.out;
  EXPECT_EQ(lines(refused.out), 1u);

  auto bad_url = list_users(home, "nota url at all");
  EXPECT_EQ(bad_url.status, 1);
  EXPECT_EQ(bad_url.out.rfind("Error: ", 0), 0u);

  // Accepts, reads the request and says nothing: the read time-out (5 s) ends it.
  RawServer silent([](const std::string&) { return std::string(); }, 15000);
  auto t0 = std::chrono::steady_clock::now();
  auto timed_out = list_users(home, silent.url());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(timed_out.status, 1);
  EXPECT_NE(timed_out.out.find("read timed out (read timeout=5.0 s)"), std::string::npos) << timed_out.out;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(BadAnswers, ServerTextReachesTheTerminalEscapedAndCut) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> shown;    // each must appear in the error line
    std::vector<std::string> hidden;   // none may appear
  } cases[] = {
      {"escape sequences", http_answer(500, "boom\x1b[2J\x1b]0;title\x07\r\x9b", "text/plain"),
       {"Error: [500] boom\\x1b[2J\\x1b]0;title\\x07\\r"}, {"\x1b", "\x07", "\r"}},
      {"C1 control", http_answer(500, "a\xc2\x9b" "31mb", "text/plain"), {"a\\u009b31mb"}, {"\xc2\x9b"}},
      {"long page", http_answer(502, std::string(100000, 'x'), "text/html"), {"... (100000 bytes)"},
       {std::string(2001, 'x')}},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    auto r = list_users(home, server.url());
    EXPECT_EQ(r.status, 1) << r.out;
    for (const auto& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << r.out.substr(0, 300);
    for (const auto& s : c.hidden) EXPECT_EQ(r.out.find(s), std::string::npos) << r.out.substr(0, 300);
  }
}

TEST(BadAnswers, HostileTokensAndSettings) {
  TempDir home;
  // A token with a line break never reaches the wire, whatever its source.
  RawServer ok([](const std::string&) { return http_answer(200, "[]"); });
  for (std::string token : {"abc\r\nX-Injected: 1", "abc\ndef", "abc\x01"}) {
    auto t = run_zandrel(home.path(), {"-s", "-e", ok.url(), "-a", token, "iam", "users", "list"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "Error: The access token contains a line break or another control character\n");
  }
  EXPECT_EQ(ok.connections(), 0);

  // The settings file is read whole only up to a limit.
  auto z = run_zandrel(home.path(), {"--config", "/dev/zero", "iam", "users", "list"});
  EXPECT_EQ(z.status, 1);
  EXPECT_NE(z.err.find("Error reading settings: '/dev/zero' is larger than 64 MiB"), std::string::npos) << z.err;
}

TEST(BadAnswers, PasswordsInUrlsAreNeverShown) {
  TempDir home;
  int port = free_port();
  auto r = list_users(home, "http://bob:hunter2@127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("http://bob:***@127.0.0.1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  auto v = run_zandrel(home.path(), {"--verbose", "-s", "-e", "http://bob:hunter2@127.0.0.1:" + std::to_string(port), "-a",
                                     "tok", "iam", "users", "list"});
  EXPECT_EQ((v.out + v.err).find("hunter2"), std::string::npos) << v.err;
}

TEST(BadAnswers, AnswersOfTheWrongShapeAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string reason;
  } cases[] = {
      {{"vv", "set", "11111111-1111-1111-1111-111111111111", "x"}, "[]", ": expected an object, found a list"},
      {{"ee", "ips", "n"}, "[{}]", ": expected an object, found a list"},
      {{"limits", "clear"}, "[1, \"a\", null]", ": expected an object, found a number"},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.body);
    RawServer server([&](const std::string&) { return http_answer(200, c.body); });
    std::vector<std::string> args{"-s", "-e", server.url(), "-a", "token"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.timeout_seconds = 20;
    o.input = "y\n";
    auto r = run_zandrel(home.path(), args, o);
    EXPECT_EQ(r.status, 1);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find("Error: Unexpected answer to "), std::string::npos) << all;
    EXPECT_NE(all.find(" " + server.url() + "/"), std::string::npos) << all;
    EXPECT_NE(all.find(c.reason + "\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("json.exception"), std::string::npos) << all;
  }
}

TEST(BadAnswers, TokensAndHeadersBeyondUse) {
  struct Case {
    std::string name;
    std::string token_answer;  // to the token request
    std::string api_answer;    // to every other request
    std::string expected;
  } cases[] = {
      {"no access token", http_answer(200, R"({"token_type": "bearer"})"), http_answer(200, "[]"),
       "Error: The identity service answered without an access token (POST "},
      {"empty access token", http_answer(200, R"({"access_token": "", "refresh_token": "r"})"), http_answer(200, "[]"),
       "Error: The identity service answered without an access token (POST "},
      {"1 MB header line", http_answer(200, R"({"access_token": "a"})"),
       http_answer(200, "[]", "application/json", "X-Big: " + std::string(1 << 20, 'h') + "\r\n"),
       "the answer's headers are too large to read"},
      {"2 MB token", http_answer(200, R"({"access_token": ")" + std::string(2 << 20, 't') + R"("})"),
       http_answer(200, "[]"), "the request's headers are too large to send"},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string& req) {
      return req.find("get_token") != std::string::npos ? c.token_answer : c.api_answer;
    });
    auto r = run_zandrel(home.path(), {"-s", "-e", server.url(), "-u", "admin", "-p", "pw", "iam", "users", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out.substr(0, 300);
    EXPECT_EQ(r.out.find("Out of memory"), std::string::npos);
    EXPECT_EQ(lines(r.out), 1u);
    for (const auto& req : server.requests()) EXPECT_EQ(req.find("Authorization: Bearer \r\n"), std::string::npos);
  }
}
