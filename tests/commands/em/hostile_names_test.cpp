// Node names and addresses from the server reach the terminal escaped.
#include <gtest/gtest.h>

#include "raw_server.hpp"
#include "test_support.hpp"

using namespace testing_support;

// A raw HTTP server answers every request. The node's name and address contain control characters
// that must not reach stdout unescaped.
TEST(HostileNames, ElementIpsPrintsThemEscaped) {
  const std::string element = "c0000000-0000-4000-8000-00000000000e";
  const std::string hostile = R"(\u001b]52;c;cHduZWQ=\u0007\u001b[2J\u202e)";
  const std::string shown = "\\x1b]52;c;cHduZWQ=\\x07\\x1b[2J\\u202e";
  // One node prints only its address; two nodes print name and address on each line.
  for (int nodes : {1, 2}) {
    SCOPED_TRACE(nodes);
    RawServer server([&](const std::string& req) {
      std::string line = req.substr(0, req.find('\r'));
      if (line.find("/resources/") != std::string::npos) {
        // The first entry gives a full node path and the second a bare UUID. Both must end as
        // requests under /v1/compute/nodes/ for the two-node output to appear.
        std::string list =
            R"([{"uuid": "/v1/compute/nodes/c0000000-0000-4000-8000-000000000001", "kind": "em_core_compute_nodes"})";
        if (nodes == 2)
          list += R"(, {"uuid": "c0000000-0000-4000-8000-000000000002", "kind": "em_core_compute_nodes"})";
        return http_answer(200, list + "]");
      }
      if (line.find("/v1/compute/nodes/") != std::string::npos)
        return http_answer(200, R"({"name": ")" + hostile + R"(", "default_network": {"ipv4": ")" + hostile + R"("}})");
      // Any other request, such as the element lookup, gets the element record.
      return http_answer(200, R"({"uuid": ")" + element + R"(", "name": "el"})");
    });
    TempDir home;
    auto r = run_zandrel(home.path(), {"-s", "-e", server.url(), "-a", "t", "ee", "ips", element});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Neither ESC nor BEL may appear anywhere in stdout.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(nodes == 1 ? shown + "\n" : "Name: " + shown + ", IP: " + shown + "\n"), std::string::npos)
        << r.out;
  }
}
