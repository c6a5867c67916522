// A peer that trickles its answer: a call ends at the overall bound (the
// setting ZANDREL_HTTP_TIMEOUT), a download goes on while data flows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "clients/http.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"

using namespace testing_support;
using namespace zandrel;

TEST(SlowPeers, ACallEndsAtTheOverallBoundAndADownloadDoesNot) {
  const std::string body(20, ' ');
  // Twenty bytes at one per 100 ms, so a full answer takes about two seconds, longer than the
  // one-second bound set below.
  TrickleServer server(trickled_json_head(body.size()), body, 100);  // about two seconds in all
  ::setenv("ZANDREL_HTTP_TIMEOUT", "1", 1);
  // The variable is set only around construction; the message below still shows 1.0 s, so the
  // client keeps the bound it read when built.
  HttpClient http;
  ::unsetenv("ZANDREL_HTTP_TIMEOUT");
  auto started = std::chrono::steady_clock::now();
  std::string msg = error_of([&] { http.get(server.url() + "/"); });
  // Four seconds leaves slack above the one-second bound while staying below the trickle's end
  // plus margin.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_NE(msg.find("no complete answer within 1.0 s (the limit for one call, ZANDREL_HTTP_TIMEOUT)"),
            std::string::npos)
      << msg;

  TempDir dir;
  // The download returns the byte count and finishes, because data keeps arriving within the
  // bound.
  EXPECT_EQ(http.download(server.url() + "/file", dir / "file"), body.size());
}

TEST(SlowPeers, TheBoundIsASetting) {
  struct Case {
    const char* value;
    long ms;
  } cases[] = {{nullptr, 600000}, {"2.5", 2500}, {"0", 0}, {"soon", 600000}, {"-1", 600000}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("ZANDREL_HTTP_TIMEOUT", c.value, 1);
    else
      ::unsetenv("ZANDREL_HTTP_TIMEOUT");
    EXPECT_EQ(http_total_timeout_ms(), c.ms) << (c.value ? c.value : "unset");
  }
  ::unsetenv("ZANDREL_HTTP_TIMEOUT");
}

TEST(SlowPeers, ACommandAgainstATricklingServerEnds) {
  TrickleServer server(trickled_json_head(1000), std::string(1000, ' '), 300);
  TempDir home;
  RunOptions o;
  o.env["ZANDREL_HTTP_TIMEOUT"] = "2";
  auto started = std::chrono::steady_clock::now();
  // The two-second bound reaches the child process through its environment.
  auto r = run_zandrel(home.path(), {"-s", "-e", server.url(), "-a", "t", "iam", "users", "list"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(r.status, 1);
  // The error starts with the method and the full URL, then the bound.
  EXPECT_EQ(r.out.rfind("Error: GET " + server.url() + "/v1/iam/users/: no complete answer within 2.0 s", 0), 0u)
      << r.out;
}
