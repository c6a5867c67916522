// The in-process file server: what it serves, and everything it refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "repo/file_server.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using testing_support::http_request;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The fixture directory holds a small JSON file, a 300000-byte file and a name with a space. It
// also holds two links that lead into another temporary directory and one relative link that stays
// inside. The server starts only after all of these exist.
struct Served {
  TempDir dir;
  TempDir outside;
  // server is declared after both directories, so it is destroyed first, before the TempDirs go
  // away.
  std::unique_ptr<ServedDirectory> server;
  Served() {
    write_file(dir / "zandrel-elements/inventory.json", "{\"elements\": {}}");
    write_file(dir / "zandrel-elements/core/1.0.0/images/core.qcow2", std::string(300000, 'q'));
    write_file(dir / "a b.txt", "spaced");
    write_file(outside / "secret.txt", "secret");
    fs::create_symlink(outside / "secret.txt", dir / "leak.txt");
    fs::create_symlink(outside.path(), dir / "leakdir");
    // A relative link target resolves against the link's own directory, which here is the served
    // root.
    fs::create_symlink("zandrel-elements/inventory.json", dir / "inside.json");
    server = serve_directory(dir.path(), "127.0.0.1");
  }
};

}  // namespace

TEST(FileServer, ServesFilesByGetAndHead) {
  Served s;
  // The base URL carries the port actually bound and ends in a slash.
  EXPECT_EQ(s.server->base_url(), "http://127.0.0.1:" + std::to_string(s.server->port()) + "/");
  auto get = http_request(s.server->port(), "GET", "/zandrel-elements/inventory.json");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"elements\": {}}");
  // The content type follows the .json extension.
  EXPECT_EQ(get.headers["content-type"], "application/json");

  // The query string is ignored when the target is mapped to a file.
  auto big = http_request(s.server->port(), "GET", "/zandrel-elements/core/1.0.0/images/core.qcow2?x=1");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::string(300000, 'q'));

  // HEAD reports the full length but sends no body.
  auto head = http_request(s.server->port(), "HEAD", "/zandrel-elements/core/1.0.0/images/core.qcow2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "300000");
  EXPECT_EQ(head.body, "");

  // %20 is decoded to a space before the file is looked up.
  EXPECT_EQ(http_request(s.server->port(), "GET", "/a%20b.txt").body, "spaced");
  // A link that stays inside the directory is followed.
  EXPECT_EQ(http_request(s.server->port(), "GET", "/inside.json").status, 200);
}

TEST(FileServer, RefusesWhatLeavesTheDirectoryOrIsNoFile) {
  Served s;
  struct Case {
    const char* method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/../" + s.outside.path().filename().string() + "/secret.txt", 404},
      {"GET", "/zandrel-elements/../../" + s.outside.path().filename().string() + "/secret.txt", 404},
      {"GET", "/%2e%2e/" + s.outside.path().filename().string() + "/secret.txt", 404},
      {"GET", "/%2E%2E%2f%2e%2e%2fetc%2fpasswd", 404},
      {"GET", "/zandrel-elements/%2e%2e/a%20b.txt", 404},
      {"GET", "//etc/passwd", 404},
      {"GET", "/%2fetc%2fpasswd", 404},
      {"GET", s.outside.path().string() + "/secret.txt", 404},
      {"GET", "http://127.0.0.1/etc/passwd", 404},
      {"GET", "/leak.txt", 404},
      {"GET", "/leakdir/secret.txt", 404},
      {"GET", "/", 404},
      {"GET", "/zandrel-elements/", 404},
      {"GET", "/zandrel-elements", 404},
      {"GET", "/missing.json", 404},
      {"GET", "/a%00b.txt", 404},
      {"GET", "/bad%zzescape", 404},
      {"HEAD", "/leak.txt", 404},
      {"PUT", "/new.txt", 405},
      {"DELETE", "/a%20b.txt", 405},
      {"POST", "/a%20b.txt", 405},
      {"MKCOL", "/newdir", 405},
  };
  for (const auto& c : cases) {
    // Only PUT carries a body, so the refusal is tested with data actually offered.
    auto r = http_request(s.server->port(), c.method, c.target, c.method == std::string("PUT") ? "data" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // No refused response may contain the outside file's content, whatever its status.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  // Nothing was written or removed.
  EXPECT_FALSE(fs::exists(s.dir / "new.txt"));
  EXPECT_FALSE(fs::exists(s.dir / "newdir"));
  EXPECT_TRUE(fs::exists(s.dir / "a b.txt"));
}

TEST(FileServer, StopsListeningWhenTheScopeEnds) {
  TempDir dir;
  write_file(dir / "f.txt", "x");
  int port = 0;
  {
    auto server = serve_directory(dir.path(), "127.0.0.1");
    port = server->port();
    EXPECT_EQ(http_request(port, "GET", "/f.txt").status, 200);
  }
  // Once the server is gone, the same port must give this test no HTTP status at all.
  EXPECT_EQ(http_request(port, "GET", "/f.txt").status, 0);
  // Serving a directory that does not exist fails at start with an exception.
  EXPECT_THROW(serve_directory(dir / "missing", "127.0.0.1"), std::exception);
}

// What one client may hold of the server, and what leaving early costs it.
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A connection the test drives by hand.
struct Client {
  int fd = -1;
  // A receive_buffer of 0 keeps the system default. A nonzero value shrinks SO_RCVBUF before
  // connect, so the small window is already in place when the connection is set up.
  explicit Client(int port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded as a test failure, but the object still holds its descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
  }
  // Closing while received data is still unread makes the kernel reset the connection instead of
  // ending it normally.
  ~Client() { ::close(fd); }
  // MSG_NOSIGNAL turns a send on a closed peer into a false result instead of a SIGPIPE. A short
  // send also returns false.
  bool send_text(std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Up to `max` bytes that arrive within `seconds`; stops early at the end.
  std::string read_for(double seconds, size_t max = 1 << 20) {
    std::string got;
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    char buf[65536];
    while (got.size() < max) {
      // The remaining time is recomputed on each pass, so all polls together share one deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      // Each recv asks for at most max minus what is already held, so read_for(5, 1000) never
      // returns more than 1000 bytes.
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True once the server has closed its end (end of stream or a reset).
  bool closed_within(double seconds) {
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    char buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
};

// The serving tool (the same server, in a process of its own), optionally
// under a descriptor limit.
struct ServeProcess {
  pid_t pid = -1;
  int port = 0;
  ServeProcess(const fs::path& dir, std::optional<int> nofile = std::nullopt) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args;
    // With nofile set, prlimit runs the tool under that cap on open descriptors.
    if (nofile) args = {"prlimit", "--nofile=" + std::to_string(*nofile), "--"};
    args.push_back((testing_support::build_dir() / "serve-directory").string());
    args.push_back(dir.string());
    pid = testing_support::start_program(args, out[1]);
    ::close(out[1]);
    std::string url;
    char c;
    while (pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') url += c;
    ::close(out[0]);
    if (url.empty()) throw std::runtime_error("serve-directory did not start");
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
  ~ServeProcess() {
    // SIGTERM is sent only while the child still runs, and waitpid then reaps it either way.
    if (running()) ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  bool running() {
    int st = 0;
    // With WNOHANG, 0 means the child has not exited. Otherwise its status is kept in exited for
    // failure messages.
    if (::waitpid(pid, &st, WNOHANG) == 0) return true;
    exited = st;
    return false;
  }
  // User and system time the process has used, in seconds.
  double cpu_seconds() const {
    std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    // Parsing starts after the last ')' because the command name in /proc/<pid>/stat may contain
    // spaces or parentheses. The first field after ") " is field 3, which is why the counter
    // starts at 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    // Fields 14 and 15 are user and system time in clock ticks. Dividing by _SC_CLK_TCK turns them
    // into seconds.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  int exited = 0;
};

// A large file that costs no disk: sendfile reads its holes as zeros.
void sparse_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file to size without writing data, so the file costs almost no disk.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

}  // namespace

TEST(FileServerUnderLoad, PeerLeavingMidDownloadCostsOnlyItsConnection) {
  TempDir dir;
  // off_t(200) << 20 is 200 MiB, far more than a client can take before it hangs up.
  sparse_file(dir / "big.bin", off_t(200) << 20);
  write_file(dir / "small.txt", "small");
  ServeProcess served(dir.path());
  for (int i = 0; i < 3; ++i) {
    Client c(served.port);
    ASSERT_TRUE(c.send_text("GET /big.bin HTTP/1.1\r\n\r\n"));
    // Only the first 1000 bytes are read (headers included) before the client closes on unread
    // data.
    EXPECT_EQ(c.read_for(5, 1000).size(), 1000u);
    // Closing with unread data resets the connection under the sender.
  }
  auto r = http_request(served.port, "GET", "/small.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "small");
  // exited is printed only to explain a failure if the process died.
  EXPECT_TRUE(served.running()) << "exit status " << served.exited;
}

TEST(FileServerUnderLoad, ClientsBeyondTheCapWaitForAFreeConnection) {
  TempDir dir;
  write_file(dir / "f.txt", "f");
  auto server = serve_directory(dir.path(), "127.0.0.1", 0, {.max_connections = 3, .head_seconds = 30});
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(server->port()));
  // The loop polls for up to 100 × 10 ms = 1 s until all three idle connections count as active.
  for (int i = 0; i < 100 && server->active_connections() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Client waiting(server->port());
  ASSERT_TRUE(waiting.send_text("GET /f.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
  // The fourth connection is accepted by the kernel but gets no answer while the cap is reached.
  EXPECT_EQ(waiting.read_for(0.5), "");
  EXPECT_EQ(server->active_connections(), 3u);
  // Destroying one idle client closes its connection and frees a slot for the waiting request.
  idle.pop_back();
  EXPECT_EQ(waiting.read_for(5).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(FileServerUnderLoad, OneDeadlineForTheWholeHead) {
  TempDir dir;
  write_file(dir / "f.txt", "f");
  // head_seconds bounds the time for the whole request head, not each single read.
  auto server = serve_directory(dir.path(), "127.0.0.1", 0, {.head_seconds = 1});
  // One byte every 0.2 s: each read is quick, the head never completes.
  Client trickle(server->port());
  const std::string head = "GET /f.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n\r\n";
  auto start = Clock::now();
  bool closed = false;
  // Stopping two bytes short leaves out the final CRLF, so the head never completes.
  // closed_within(0.2) doubles as the pacing between bytes.
  for (size_t i = 0; i < head.size() - 2 && !closed; ++i) {
    trickle.send_text(head.substr(i, 1));
    closed = trickle.closed_within(0.2);
  }
  EXPECT_TRUE(closed);
  // Well under the 2 × 0.2 s-per-byte pace of the full head, the server must already have closed
  // near its 1 s deadline.
  EXPECT_LT(seconds_since(start), 2.5);

  // Each request of a kept-alive connection gets the whole time again.
  Client kept(server->port());
  // Two 600 ms pauses add up to more than 1 s. Both requests succeed only if the head deadline
  // restarts after each answer.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(kept.send_text("GET /f.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(kept.read_for(2, 15), "HTTP/1.1 200 OK") << i;
    // This drains the rest of the answer, so the next read starts at the next status line.
    kept.read_for(0.1);
  }
}

TEST(FileServerUnderLoad, AnAnswerThatStallsIsDropped) {
  TempDir dir;
  sparse_file(dir / "big.bin", off_t(256) << 20);
  // The client's receive buffer is only 4096 bytes and it never reads, so sending a 256 MiB file
  // stops making progress almost at once.
  auto server = serve_directory(dir.path(), "127.0.0.1", 0, {.send_stall_seconds = 0.5});
  Client never_reads(server->port(), 4096);
  ASSERT_TRUE(never_reads.send_text("GET /big.bin HTTP/1.1\r\n\r\n"));
  auto start = Clock::now();
  // The first loop waits until the connection is counted as active. The second waits for it to be
  // dropped, sharing the same 5 s budget from start.
  while (server->active_connections() == 0 && seconds_since(start) < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->active_connections(), 1u);
  while (server->active_connections() > 0 && seconds_since(start) < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The client's window is a few KiB: it can't have taken the file yet.
  EXPECT_EQ(server->active_connections(), 0u);
}

TEST(FileServerUnderLoad, OutOfDescriptorsBacksOffAndRecovers) {
  TempDir dir;
  write_file(dir / "small.txt", "small");
  // A cap of 40 descriptors is well below the 60 clients opened next.
  ServeProcess served(dir.path(), 40);
  // More idle clients than the server has descriptors: it waits for one
  // to free instead of spinning, and serves again once they leave.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Client>(served.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms settling time lets the server hit the limit first. Then CPU time is measured over
  // one second.
  double before = served.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(served.cpu_seconds() - before, 0.25) << "the accept loop spins";
  // Closing every idle client frees the descriptors, and the server must answer again.
  idle.clear();
  auto r = http_request(served.port, "GET", "/small.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(served.running());
}
