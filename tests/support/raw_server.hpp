// A loopback TCP server that answers every connection with canned bytes,
// for answers no well-behaved HTTP server gives (cut-off bodies, silence).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A listening socket on a free loopback port; sets `port`.
inline int listen_on_loopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  listen(fd, 16);
  return fd;
}

// The next connection, or -1 after 50 ms without one, so a loop can check
// whether it should stop.
inline int accept_within_50ms(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 50) <= 0) return -1;
  return accept(fd, nullptr, nullptr);
}

// A request head read from `c`, up to its blank line (or the peer's end).
inline std::string read_request_head(int c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

class RawServer {
public:
  // `answer` gives the bytes for one request; `hold_ms` keeps the
  // connection open (silent) after writing them.
  RawServer(std::function<std::string(const std::string& request)> answer, int hold_ms = 0)
      : answer_(std::move(answer)), hold_ms_(hold_ms) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // Every request received so far, head and body as they came.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // All requests in one text, to look for what must never arrive.
  std::string received() const {
    std::string all;
    for (const auto& r : requests()) all += r + "\n";
    return all;
  }

private:
  void loop() {
    while (!stop_) {
      int c = accept_within_50ms(fd_);
      if (c < 0) continue;
      ++connections_;
      std::string req = read_request_head(c);
      read_body(c, req);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      std::string out = answer_(req);
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms_);
      while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      close(c);
    }
  }
  // The body announced by Content-Length, appended to `req`.
  static void read_body(int c, std::string& req) {
    size_t head = req.find("\r\n\r\n");
    if (head == std::string::npos) return;
    size_t length = 0;
    for (size_t at = req.find('\n'); at != std::string::npos && at < head; at = req.find('\n', at + 1)) {
      std::string line = req.substr(at + 1, 16);
      for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (line.rfind("content-length:", 0) == 0) length = std::strtoul(req.c_str() + at + 16, nullptr, 10);
    }
    char buf[4096];
    while (req.size() < head + 4 + length) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  std::function<std::string(const std::string&)> answer_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int hold_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

inline std::string http_answer(int status, const std::string& body, const std::string& type = "application/json",
                               const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body;
}

// A loopback server that answers every request with `head` and then sends
// `body` one byte at a time, `interval_ms` apart: a peer that never stops
// talking and never finishes.
class TrickleServer {
 public:
  TrickleServer(std::string head, std::string body, int interval_ms)
      : head_(std::move(head)), body_(std::move(body)), interval_ms_(interval_ms) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop() {
    while (!stop_) {
      int c = accept_within_50ms(fd_);
      if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    read_request_head(c);
    send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
    for (size_t i = 0; i < body_.size() && !stop_; ++i) {
      if (send(c, &body_[i], 1, MSG_NOSIGNAL) != 1) break;
      for (int waited = 0; waited < interval_ms_ && !stop_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(c);
  }
  std::string head_, body_;
  int interval_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// A JSON answer of `size` bytes (a list padded with blanks) that a
// TrickleServer sends slowly.
inline std::string trickled_json_head(size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
         "\r\nConnection: close\r\n\r\n";
}
