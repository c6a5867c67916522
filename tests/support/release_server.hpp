// A local release listing for tests of the release check: answers
// /releases/latest with a tag and counts its requests.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testing_support {

struct ReleaseServer {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> requests{0};
  int port = 0;
  std::string tag;
  int status = 200;
  explicit ReleaseServer(std::string t, int st = 200) : tag(std::move(t)), status(st) {
    server.Get("/releases/latest", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(R"({"tag_name": ")" + tag + R"("})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ReleaseServer() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/releases"; }
};

}  // namespace testing_support
