// A deliberately small HTTP/1.1 server: request heads are parsed strictly,
// bodies are never accepted, and files go out with sendfile(2), so a
// gigabyte image costs no more memory than a small manifest.
#include "repo/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "repo/request_head.hpp"
#include "utils/errors.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr auto kJoinLimit = std::chrono::seconds(5);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Connections are non-blocking, so that a send with no progress for
// `stall_ms` fails instead of holding its thread.
bool wait_writable(int fd, int stall_ms) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  while ((ready = ::poll(&p, 1, stall_ms)) < 0 && errno == EINTR) {
  }
  return ready == 1 && (p.revents & POLLOUT);
}

bool send_all(int fd, const char* data, size_t size, int stall_ms) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_writable(fd, stall_ms)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string content_type(const fs::path& file) {
  auto ext = to_lower(file.extension().string());
  if (ext == ".json") return "application/json";
  if (ext == ".yaml" || ext == ".yml" || ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<fs::path> resolve_served_file(const fs::path& canonical_root, std::string_view target) {
  auto query = target.find_first_of("?#");
  if (query != std::string_view::npos) target = target.substr(0, query);
  // Only origin-form targets; "//x" would be an absolute path once the
  // leading slash is dropped.
  if (target.size() < 2 || target[0] != '/' || target[1] == '/') return std::nullopt;
  auto decoded = percent_decode(target.substr(1));
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  fs::path rel;
  size_t i = 0;
  const std::string& d = *decoded;
  while (i <= d.size()) {
    size_t j = d.find('/', i);
    if (j == std::string::npos) j = d.size();
    std::string seg = d.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    rel /= seg;
    i = j + 1;
  }
  char resolved[PATH_MAX];
  if (!::realpath((canonical_root / rel).c_str(), resolved)) return std::nullopt;
  // Symbolic links may point anywhere inside the directory, never out.
  std::string root = canonical_root.string();
  std::string real = resolved;
  if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0 ||
      (root != "/" && real[root.size()] != '/'))
    return std::nullopt;
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fs::path(real);
}

struct ServedDirectory::State {
  fs::path root;
  std::string host;
  int port = 0;
  std::string base_url;
  ServerLimits limits;
  int listen_fd = -1;
  std::thread acceptor;
  bool acceptor_done = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> open_fds;  // connections being served
  size_t active = 0;       // connection threads still running

  void accept_loop(std::shared_ptr<State> self);
  void serve_connection(int fd);
  bool answer(int fd, std::string_view method, std::string_view target, bool keep_alive);
  // Waits at most `seconds` (less when stopping); true when stopping.
  bool pause_unless_stopping(double seconds);
  int stall_ms() const { return static_cast<int>(std::clamp(limits.send_stall_seconds * 1000, 1.0, double(INT_MAX))); }
};

namespace {

bool reply_status(int fd, int stall_ms, int code, const char* reason, bool keep_alive, bool head,
                  const char* extra = "") {
  std::string body = std::string(reason) + "\n";
  std::string msg = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                    (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  if (!head) msg += body;
  return send_all(fd, msg.data(), msg.size(), stall_ms);
}

using Clock = std::chrono::steady_clock;

// Reads until `buf` holds a whole request head or the deadline passes; a
// client trickling bytes can't stretch it.
enum class HeadRead { Complete, Closed, TooLarge };
HeadRead read_head(int fd, std::string& buf, Clock::time_point deadline) {
  char chunk[4096];
  while (request_head_end(buf) == std::string::npos) {
    if (buf.size() > kMaxHead) return HeadRead::TooLarge;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return HeadRead::Closed;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return HeadRead::Closed;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return HeadRead::Closed;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return HeadRead::Complete;
}

}  // namespace

bool ServedDirectory::State::answer(int fd, std::string_view method, std::string_view target, bool keep_alive) {
  const int stall_ms = this->stall_ms();
  bool head = method == "HEAD";
  if (method != "GET" && !head) {
    reply_status(fd, stall_ms, 405, "Method Not Allowed", false, false, "Allow: GET, HEAD\r\n");
    return false;
  }
  auto file = resolve_served_file(root, target);
  if (!file) return reply_status(fd, stall_ms, 404, "Not Found", keep_alive, head) && keep_alive;
  int in = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (in >= 0) ::close(in);
    return reply_status(fd, stall_ms, 404, "Not Found", keep_alive, head) && keep_alive;
  }
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(*file) +
                    "\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n" +
                    (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  bool ok = send_all(fd, msg.data(), msg.size(), stall_ms);
  off_t offset = 0;
  while (ok && !head && offset < st.st_size) {
    ssize_t n = ::sendfile(fd, in, &offset, static_cast<size_t>(std::min<off_t>(st.st_size - offset, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_writable(fd, stall_ms)) continue;
    // A peer that went away (EPIPE, reset), one that stopped reading for
    // the stall limit, or a file that shrank while it was sent: the answer
    // can't be completed, drop the connection.
    if (n <= 0) ok = false;
  }
  ::close(in);
  return ok && keep_alive;
}

void ServedDirectory::State::serve_connection(int fd) {
  const int stall_ms = this->stall_ms();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto head_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.head_seconds));
  std::string buf;
  for (;;) {
    switch (read_head(fd, buf, Clock::now() + head_limit)) {
      case HeadRead::Complete: break;
      case HeadRead::Closed: return;
      case HeadRead::TooLarge:
        reply_status(fd, stall_ms, 431, "Request Header Fields Too Large", false, false);
        return;
    }
    size_t end = request_head_end(buf);
    auto req = parse_request_head(std::string_view(buf).substr(0, end));
    buf.erase(0, end);
    if (!req) {
      reply_status(fd, stall_ms, 400, "Bad Request", false, false);
      return;
    }
    // Nothing here takes a body; refusing it keeps the framing simple.
    if (req->has_body) {
      bool readable = req->method == "GET" || req->method == "HEAD";
      reply_status(fd, stall_ms, readable ? 400 : 405, readable ? "Bad Request" : "Method Not Allowed", false, false,
                   readable ? "" : "Allow: GET, HEAD\r\n");
      return;
    }
    bool keep_alive = req->keep_alive;
    {
      std::lock_guard lock(mu);
      if (stopping) keep_alive = false;
    }
    if (!answer(fd, req->method, req->target, keep_alive)) return;
  }
}

bool ServedDirectory::State::pause_unless_stopping(double seconds) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping; });
}

void ServedDirectory::State::accept_loop(std::shared_ptr<State> self) {
  double backoff = 0;
  for (;;) {
    {
      // At the cap, further clients wait in the listen queue.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || active < limits.max_connections; });
      if (stopping) break;
    }
    // Non-blocking, so that no send waits past the stall limit.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: retrying at once would only spin.
        // The waiting client stays queued until a connection ends.
        backoff = std::min(backoff == 0 ? 0.01 : backoff * 2, 0.5);
        if (pause_unless_stopping(backoff)) break;
        continue;
      }
      break;
    }
    backoff = 0;
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      break;
    }
    open_fds.insert(fd);
    ++active;
    try {
      std::thread([self, fd] {
        // sendfile can't be told MSG_NOSIGNAL: a peer that goes away raises
        // SIGPIPE at this thread, which then stays pending instead of ending
        // the process, whatever the host program does with the signal.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        self->serve_connection(fd);
        std::lock_guard lock(self->mu);
        self->open_fds.erase(fd);
        ::close(fd);
        --self->active;
        self->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      open_fds.erase(fd);
      ::close(fd);
      --active;
    }
  }
  std::lock_guard lock(mu);
  acceptor_done = true;
  cv.notify_all();
}

ServedDirectory::ServedDirectory(const fs::path& dir, const std::string& host, int port, const ServerLimits& limits)
    : state_(std::make_shared<State>()) {
  state_->limits = limits;
  if (state_->limits.max_connections == 0) state_->limits.max_connections = 1;
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) throw FileNotFoundError("No such directory: " + dir.string());
  state_->root = resolved;
  state_->host = host;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw ValueError("Invalid IPv4 address to serve on: " + host);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ZandrelException(std::string("Cannot open a socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    throw ZandrelException("Cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  state_->base_url = "http://" + host + ":" + std::to_string(state_->port) + "/";
  state_->acceptor = std::thread(&State::accept_loop, state_.get(), state_);
}

ServedDirectory::~ServedDirectory() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // Wakes the acceptor and every connection blocked in recv or send.
    ::shutdown(s.listen_fd, SHUT_RDWR);
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  std::unique_lock lock(s.mu);
  bool done = s.cv.wait_for(lock, kJoinLimit, [&] { return s.acceptor_done && s.active == 0; });
  lock.unlock();
  if (done || s.acceptor_done) {
    s.acceptor.join();
    ::close(s.listen_fd);
  } else {
    s.acceptor.detach();  // it keeps its own reference to the state
  }
}

int ServedDirectory::port() const { return state_->port; }

size_t ServedDirectory::active_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->active;
}
const std::string& ServedDirectory::base_url() const { return state_->base_url; }

std::unique_ptr<ServedDirectory> serve_directory(const fs::path& dir, const std::string& host, int port,
                                                 const ServerLimits& limits) {
  return std::make_unique<ServedDirectory>(dir, host, port, limits);
}

}  // namespace zandrel
