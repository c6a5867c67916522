// Starts the realm simulator (tools/realm-simulator) for a test and talks
// plain HTTP to it. Header-only so that only the tests that use it pay for it.
#pragma once

#include "test_support.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

using Headers = std::map<std::string, std::string>;

// One request on a fresh connection to 127.0.0.1:port. `target` is sent as
// given, so percent-encode queries yourself.
inline HttpReply http_request(int port, const std::string& method, const std::string& target,
                              const std::string& body = "", const Headers& headers = {}) {
  HttpReply reply;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return reply;
  // Ten-second send and receive timeouts bound every blocking socket call, so a simulator that
  // stops answering makes recv fail and end the read loop instead of hanging the test.
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return reply;
  }
  // Every request carries Connection: close, so the server closes after its reply and the read
  // loop below ends when recv returns 0; Content-Length is always sent, 0 for an empty body.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // typed records whether the caller gave a Content-Type header in any letter case; only then is
  // the JSON default skipped, which lets token_request send its form type and seed its YAML type.
  bool typed = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    std::string lower;
    for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    typed = typed || lower == "content-type";
  }
  if (!body.empty() && !typed) req += "Content-Type: application/json\r\n";
  req += "\r\n" + body;
  // send may write only part of the buffer, so the loop resumes from the sent offset; MSG_NOSIGNAL
  // keeps a peer that closed early from raising SIGPIPE in the test process, and any failure
  // returns the reply with status 0.
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = send(s, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(s);
      return reply;
    }
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  // The whole stream is read until the server closes it; Content-Length in the reply is not used,
  // and the body is everything after the blank line.
  for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(s);
  auto head_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) return reply;
  // The status is the three characters after the first space, e.g. "HTTP/1.1 204 No Content" gives
  // 204.
  reply.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
  size_t line = raw.find("\r\n") + 2;
  // Walks the header lines between the status line and the blank line; names are lower-cased and
  // leading spaces dropped from values, so a repeated header keeps only its last value.
  while (line < head_end) {
    size_t eol = raw.find("\r\n", line);
    auto h = raw.substr(line, eol - line);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string k;
      for (char c : h.substr(0, colon)) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      reply.headers[k] = v;
    }
    line = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// The realm simulator on a free loopback port, stopped on destruction.
// `args` are extra flags, e.g. {"--seed", path, "--access-ttl", "5"}.
class Simulator {
public:
  // Picks a loopback port, spawns the simulator on it, and polls /__sim/stats until it answers
  // 200; only then are pid_ and port_ set, which also ends the attempt loop.
  explicit Simulator(const std::vector<std::string>& args = {}) {
    const auto binary = (build_dir() / "realm-simulator").string();
    // A port that was free a moment ago can be taken by now; try a few.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      int port = free_port();
      std::vector<std::string> argv{binary, "--port", std::to_string(port)};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // Only standard output goes to /dev/null; the simulator's standard error still reaches the
      // test's output.
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, av.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) throw std::runtime_error("cannot start " + binary);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        // A child that already exited, for example because another process took the port, is
        // reaped here and the attempt ends early, so the next attempt tries a fresh port.
        if (waitpid(pid, &st, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        if (http_request(port, "GET", "/__sim/stats").status == 200) {
          pid_ = pid;
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A child still running but silent after ten seconds is stopped before the next attempt, so
      // no failed simulator outlives the constructor.
      if (pid_ < 0 && pid > 0) stop(pid);
    }
    if (pid_ < 0) throw std::runtime_error("the realm simulator did not start (" + binary + ")");
  }
  ~Simulator() { stop(pid_); }
  // Copies are deleted so exactly one object owns the process and stops it once.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const Headers& headers = {}) const {
    return http_request(port_, method, target, body, headers);
  }
  HttpReply get(const std::string& target, const Headers& headers = {}) const { return request("GET", target, "", headers); }
  HttpReply post(const std::string& target, const nlohmann::ordered_json& body, const Headers& headers = {}) const {
    return request("POST", target, body.dump(), headers);
  }

  // Password grant as the program sends it; the raw answer.
  HttpReply token_request(const std::string& form, const Headers& extra = {}) const {
    Headers h{{"Content-Type", "application/x-www-form-urlencoded"}};
    h.insert(extra.begin(), extra.end());
    return request("POST", "/v1/iam/clients/default/actions/get_token/invoke", form, h);
  }
  // An access token for the user; throws when the login fails.
  std::string login(const std::string& username, const std::string& password, const std::string& scope = "") const {
    // Values are joined into the form as given, without percent-encoding; an empty scope still
    // sends "scope=".
    auto r = token_request("grant_type=password&username=" + username + "&password=" + password + "&scope=" + scope);
    if (r.status != 200) throw std::runtime_error("login failed: " + std::to_string(r.status) + " " + r.body);
    // The token is read from the JSON answer; a missing or non-string access_token makes nlohmann
    // throw.
    return r.json()["access_token"].get<std::string>();
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  nlohmann::ordered_json requests() const { return get("/__sim/requests").json(); }
  nlohmann::ordered_json stats() const { return get("/__sim/stats").json(); }
  // Clears the request log and counters; with `state` also returns to the seeded records.
  void reset(bool state = false) const { request("POST", state ? "/__sim/reset?state=1" : "/__sim/reset"); }
  // Adds users and records (seed format, YAML or JSON) to the running simulator.
  void seed(const std::string& text) const {
    auto r = request("POST", "/__sim/seed", text, {{"Content-Type", "application/yaml"}});
    // The simulator reports success with 204; any other status, including 0 for no answer, throws
    // with the body.
    if (r.status != 204) throw std::runtime_error("seeding failed: " + r.body);
  }

private:
  // Sends SIGTERM and polls up to 250 times 20 ms, about five seconds, then falls back to SIGKILL
  // and a blocking wait, so the process is always reaped; pid -1 or 0 means nothing to stop.
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
