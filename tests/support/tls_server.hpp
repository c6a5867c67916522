// An https server on loopback with a self-signed certificate for 127.0.0.1
// (made by the real openssl). Clients trust it through SSL_CERT_FILE set to
// `ca_file()`.
#pragma once
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace testing_support {

class TlsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every request, whatever its method and path, goes to `handler`.
  explicit TlsServer(Handler handler) {
    auto made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                             (dir_ / "key.pem").string(), "-out", ca_file()});
    if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
    server_ = std::make_unique<httplib::SSLServer>(ca_file().c_str(), (dir_ / "key.pem").c_str());
    for (const char* pattern : {".*"}) {
      server_->Get(pattern, handler);
      server_->Post(pattern, handler);
      server_->Put(pattern, handler);
      server_->Delete(pattern, handler);
    }
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TlsServer() {
    server_->stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }

 private:
  TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
