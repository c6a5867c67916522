// A real OpenSSH server on a free loopback port, for the current user only,
// with its own host key and authorized_keys file, stopped on destruction.
// `client_dir()` holds an `ssh` wrapper that runs the real client against
// that port without the user's configuration, trusting the server's host
// key: put it first on PATH.
// Header-only; needs /usr/sbin/sshd and ssh-keygen.
#pragma once

#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class RealSshd {
public:
  static bool available() { return fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/ssh"); }

  // `authorized_key`: the one public key line allowed to log in.
  explicit RealSshd(const std::string& authorized_key) {
    auto keygen = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host_key").string()});
    if (keygen.status != 0) throw std::runtime_error("ssh-keygen failed: " + keygen.err);
    write_file(dir_ / "authorized_keys", authorized_key + "\n");
    chmod((dir_ / "authorized_keys").c_str(), 0600);
    // Run as root, sshd wants its privilege-separation directory.
    if (geteuid() == 0 && !fs::exists("/run/sshd")) fs::create_directories("/run/sshd");
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(free_port());
    if (pid_ < 0) throw std::runtime_error("sshd did not start: " + read_file(dir_ / "sshd.log"));
    fs::create_directories(dir_ / "bin");
    // The client knows this server's host key, so it connects without asking.
    write_file(dir_ / "known_hosts",
               "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_ / "host_key.pub"));
    write_file(dir_ / "bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -p " + std::to_string(port_) +
                                     " -o BatchMode=yes -o LogLevel=ERROR -o UserKnownHostsFile=" +
                                     (dir_ / "known_hosts").string() + " \"$@\"\n");
    chmod((dir_ / "bin/ssh").c_str(), 0755);
  }
  ~RealSshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  RealSshd(const RealSshd&) = delete;
  RealSshd& operator=(const RealSshd&) = delete;

  int port() const { return port_; }
  fs::path client_dir() const { return dir_ / "bin"; }
  static std::string user() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
  }

private:
  void start(int port) {
    const auto cfg = dir_ / "sshd_config";
    write_file(cfg, "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                        "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\nPidFile " +
                        (dir_ / "sshd.pid").string() +
                        "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                        "PermitRootLogin prohibit-password\nPubkeyAuthentication yes\n");
    std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", cfg.string()};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return;  // port taken or bad config: try again
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  static bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
