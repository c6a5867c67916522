// A real nginx with the WebDAV modules on a loopback port, in its own
// prefix inside a temporary folder (never the system service).
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// The constructor execs exactly this binary and loads this module, so tests can check this first
// and skip when it is false.
inline bool nginx_available() {
  return fs::exists("/usr/sbin/nginx") && fs::exists("/usr/lib/nginx/modules/ngx_http_dav_ext_module.so");
}

class NginxServer {
public:
  struct Options {
    bool auth = false;       // writes need user "pusher", password "s3cret"
    bool allow_copy = true;  // offer COPY and MOVE besides PUT, DELETE, MKCOL
  };

  explicit NginxServer(const fs::path& dir) : NginxServer(dir, Options{}) {}
  // dir_ belongs to the caller and this class never removes it; the configuration, logs, htpasswd
  // and served files all go inside it.
  NginxServer(const fs::path& dir, Options opts) : dir_(dir), port_(free_port()) {
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    std::string write_auth;
    if (opts.auth) {
      write_file(dir_ / "htpasswd", "pusher:{PLAIN}s3cret\n");
      // limit_except leaves GET and HEAD open and puts every other method, PUT and MKCOL included,
      // behind basic authentication.
      write_auth = "limit_except GET HEAD { auth_basic \"repo\"; auth_basic_user_file " + (dir_ / "htpasswd").string() + "; }";
    }
    std::string conf =
        "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n" +
        std::string(geteuid() == 0 ? "user root;\n" : "") +
        "worker_processes 1;\npid " + (dir_ / "nginx.pid").string() + ";\n"
        "error_log " + (dir_ / "error.log").string() + ";\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + (dir_ / "tmp" / "body").string() + ";\n"
        "  proxy_temp_path " + (dir_ / "tmp" / "proxy").string() + ";\n"
        "  fastcgi_temp_path " + (dir_ / "tmp" / "fastcgi").string() + ";\n"
        "  uwsgi_temp_path " + (dir_ / "tmp" / "uwsgi").string() + ";\n"
        "  scgi_temp_path " + (dir_ / "tmp" / "scgi").string() + ";\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
        "    root " + (dir_ / "www").string() + ";\n"
        "    client_max_body_size 0;\n"
        "    location / {\n"
        "      autoindex on;\n"
        "      dav_methods PUT DELETE MKCOL" + (opts.allow_copy ? " COPY MOVE" : "") + ";\n"
        "      dav_ext_methods PROPFIND OPTIONS;\n"
        "      dav_access user:rw group:r all:r;\n"
        "      " + write_auth + "\n"
        "    }\n"
        "  }\n"
        "}\n";
    write_file(dir_ / "nginx.conf", conf);
    pid_ = fork();
    if (pid_ == 0) {
      // -e sends startup errors, including configuration parse errors, to dir_/error.log before
      // the configuration is read. "daemon off;" keeps the master in the foreground, so pid_ is
      // the master and SIGTERM stops its worker as well.
      execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), "-e",
            (dir_ / "error.log").c_str(), "-g", "daemon off;", (char*)nullptr);
      // _exit, not exit, so a failed exec does not run the test process's exit handlers in the
      // child; the parent sees status 127 in the loop below.
      _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round checks in order: accepting, then exited, then past the deadline, every 20 ms.
    while (!accepting()) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("nginx did not start: " + log());
      }
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("nginx did not listen: " + log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~NginxServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  fs::path root() const { return dir_ / "www"; }
  // Any failure of read_file, such as an error.log that does not exist yet, becomes "", so the
  // error paths above can always call this.
  std::string log() const {
    try {
      return read_file(dir_ / "error.log");
    } catch (...) {
      return "";
    }
  }

private:
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect means nginx is listening; the probe socket is closed at once either
    // way.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testing_support
