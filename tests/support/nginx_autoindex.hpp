// A real nginx serving a directory with automatic index pages on a
// loopback port, with its own prefix and configuration in a temporary
// directory. Header-only so that any test area can use it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

// The test process's environment, passed unchanged to the spawned nginx so it sees the same PATH
// and variables as the test.
extern char** environ;

namespace testing_support {

// nginx runs in the foreground with no master process, so the spawned process is the server
// itself: pid_ names it directly, and SIGTERM plus waitpid stop and reap it with no stray workers.
class AutoindexNginx {
public:
  // Serves `root`. `extra_locations` is inserted into the server block
  // (e.g. a redirect loop for tests).
  explicit AutoindexNginx(const fs::path& root, const std::string& extra_locations = "") {
    // The port is picked before the configuration is written because it goes into the listen line.
    port_ = free_port();
    fs::create_directories(prefix_.path() / "logs");
    std::string p = prefix_.path().string();
    // Every path nginx writes to (pid, logs, temp bodies) is under the prefix, so nothing touches
    // system locations. The access log format yields exactly the "METHOD /path STATUS" lines that
    // requests() returns.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " + p + "/nginx.pid;\nerror_log " + p + "/logs/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format requests '$request_method $uri $status';\n"
        "  access_log " + p + "/logs/access.log requests;\n"
        "  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p + "/proxy;\n"
        "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n"
        "  scgi_temp_path " + p + "/scgi;\n"
        "  types { application/json json; text/plain yaml; text/html html; }\n"
        "  default_type application/octet-stream;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
        "    root " + root.string() + ";\n"
        "    autoindex on;\n" + extra_locations + "\n"
        "  }\n"
        "}\n";
    write_file(prefix_.path() / "nginx.conf", conf);
    std::string conf_path = (prefix_.path() / "nginx.conf").string();
    const char* argv[] = {"nginx", "-p", p.c_str(), "-c", conf_path.c_str(), nullptr};
    // When /usr/sbin/nginx is absent, posix_spawnp looks up "nginx" on PATH.
    const char* bin = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // A non-zero result only means the spawn itself failed; an nginx that starts and then exits on
    // a bad configuration is caught by wait_ready.
    if (posix_spawnp(&pid_, bin, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start nginx");
    wait_ready();
  }

  ~AutoindexNginx() {
    // pid_ is -1 after wait_ready has already reaped an exited nginx, so a reused pid is never
    // signalled.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  AutoindexNginx(const AutoindexNginx&) = delete;
  AutoindexNginx& operator=(const AutoindexNginx&) = delete;

  int port() const { return port_; }
  // "METHOD /path STATUS" of every request answered so far (nginx writes a
  // line when the answer is complete).
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::string text = fs::exists(prefix_.path() / "logs" / "access.log") ? read_file(prefix_.path() / "logs" / "access.log") : "";
    size_t start = 0;
    // Only text ending in '\n' forms a line: "GET / 200\nGET /a" gives just "GET / 200", so a
    // half-written entry is never returned.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    return lines;
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

private:
  void wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns the pid only if nginx has exited; that reaps it, and its error log goes
      // into the exception.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nginx exited: " + read_file(prefix_.path() / "logs" / "error.log"));
      }
      // A fresh socket for each try, since a socket whose connect failed is not reused; at 20 ms
      // per try the 10-second deadline allows about 500 tries.
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("nginx did not start listening");
  }

  TempDir prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support
