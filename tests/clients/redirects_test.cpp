// Redirects are judged hop by hop: credentials never reach another origin,
// nothing goes from https to plain http, and a POST moved by 301/302 is
// not re-sent with its body.
#include <gtest/gtest.h>

#include <atomic>

#include "clients/http.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"
#include "tls_server.hpp"

using namespace testing_support;
using namespace zandrel;

namespace {

// Returns the text between the first and second spaces of the request line; "GET /a?b HTTP/1.1"
// gives "/a?b".
std::string path_of(const std::string& request) {
  size_t sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

}  // namespace

TEST(Redirects, CredentialsNeverReachASecondOrigin) {
  // The second origin answers everything; what it receives is the point.
  RawServer second([](const std::string& req) {
    // Token requests get tokens, and everything else gets an empty list, so a run that followed
    // the redirect would succeed and show what was sent.
    return http_answer(
        200, req.find("get_token") != std::string::npos ? R"({"access_token":"T2","refresh_token":"R2"})" : "[]");
  });
  // The status is shared by the handlers on the servers' threads, so it is atomic.
  std::atomic<int> status{302};
  RawServer plain([&](const std::string& req) {
    // The Location header keeps the path and changes only the origin.
    return http_answer(status, "", "text/plain", "Location: " + second.url() + path_of(req) + "\r\n");
  });
  TlsServer tls([&](const httplib::Request& req, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", second.url() + req.path);
  });
  struct Login {
    const char* name;
    std::vector<std::string> args;
  } logins[] = {
      {"password", {"-u", "admin", "-p", "SECRETPW"}},
      {"refresh token", {"--refresh-token", "REFRESHTOK"}},
      {"access token", {"-a", "ACCESSTOK"}},
  };
  TempDir home;
  for (int code : {301, 302, 307, 308}) {
    status = code;
    for (const std::string& first : {plain.url(), tls.url()}) {
      bool https = first.rfind("https", 0) == 0;
      for (const auto& login : logins) {
        SCOPED_TRACE(std::to_string(code) + " " + first + " " + login.name);
        std::vector<std::string> args{"-s", "-e", first};
        args.insert(args.end(), login.args.begin(), login.args.end());
        for (const char* a : {"iam", "users", "list", "-o", "json"}) args.push_back(a);
        RunOptions o;
        // SSL_CERT_FILE points at the test server's CA file, so the TLS handshake succeeds.
        o.env["SSL_CERT_FILE"] = tls.ca_file();
        auto r = run_zandrel(home.path(), args, o);
        std::string got = second.received();
        EXPECT_EQ(got.find("SECRETPW"), std::string::npos) << got;
        EXPECT_EQ(got.find("REFRESHTOK"), std::string::npos) << got;
        EXPECT_EQ(got.find("ACCESSTOK"), std::string::npos) << got;
        // The text "uthorization" matches the header name whatever the case of its first letter.
        EXPECT_EQ(got.find("uthorization"), std::string::npos) << got;
        // From https, every redirect to the plain-http second origin ends the run.
        if (https) {
          EXPECT_EQ(r.status, 1);
          EXPECT_NE(r.out.find("redirects from https to plain http"), std::string::npos) << r.out;
        } else if (std::string(login.name) != "access token") {
          EXPECT_EQ(r.status, 1);
          EXPECT_NE(r.out.find("redirects to another origin (" + second.url() + "/v1/iam/clients/"), std::string::npos)
              << r.out;
          EXPECT_NE(r.out.find("carries credentials"), std::string::npos) << r.out;
        } else {
          // A plain list may move to another origin, without the token.
          EXPECT_EQ(r.status, 0) << r.out;
        }
      }
    }
  }
}

TEST(Redirects, MovedPostLosesItsBodyUnless307Or308) {
  RawServer server([](const std::string& req) {
    if (path_of(req) == "/moved") {
      // The body names the status to answer.
      std::string code = req.substr(req.find(R"("s":")") + 5, 3);
      return http_answer(std::stoi(code), "", "text/plain", "Location: /target\r\n");
    }
    return http_answer(200, "{}");
  });
  struct Case {
    int code;
    std::string method;
    bool body_kept;
  } cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    HttpOptions o;
    o.json = Json{{"s", std::to_string(c.code)}};
    http.post(server.url() + "/moved", o);
    std::string last = server.requests().back();
    // rfind with position 0 is a prefix test on the last request line.
    EXPECT_EQ(last.rfind(c.method + " /target ", 0), 0u) << last;
    EXPECT_EQ(last.find(R"({"s":")") != std::string::npos, c.body_kept) << last;
  }
}
