// A scripted HTTP peer on a free port of 127.0.0.1: a test sets its routes
// on `server`, then calls start().
#pragma once
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace testing_support {

class LocalHttpServer {
public:
  httplib::Server server;

  void start() {
    // One request a connection: a kept-alive connection would hold stop()
    // for the whole keep-alive time-out.
    server.set_keep_alive_max_count(1);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LocalHttpServer() {
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support
