// A deliberately small HTTP/1.1 server: request heads are parsed strictly,
// bodies are never accepted, and files go out with sendfile(2), so a
// gigabyte image costs no more memory than a small manifest.
#include "repo/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "utils/errors.hpp"

namespace zandrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr int kIdleSeconds = 10;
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

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string content_type(const fs::path& file) {
  auto ext = lower(file.extension().string());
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
  int listen_fd = -1;
  std::thread acceptor;
  bool acceptor_done = false;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> open_fds;  // connections being served
  size_t active = 0;       // connection threads still running

  void accept_loop(std::shared_ptr<State> self);
  void serve_connection(int fd);
  bool answer(int fd, std::string_view method, std::string_view target, bool keep_alive);
};

namespace {

bool reply_status(int fd, int code, const char* reason, bool keep_alive, bool head, const char* extra = "") {
  std::string body = std::string(reason) + "\n";
  std::string msg = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                    (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  if (!head) msg += body;
  return send_all(fd, msg.data(), msg.size());
}

}  // namespace

bool ServedDirectory::State::answer(int fd, std::string_view method, std::string_view target, bool keep_alive) {
  bool head = method == "HEAD";
  if (method != "GET" && !head) {
    reply_status(fd, 405, "Method Not Allowed", false, false, "Allow: GET, HEAD\r\n");
    return false;
  }
  auto file = resolve_served_file(root, target);
  if (!file) return reply_status(fd, 404, "Not Found", keep_alive, head) && keep_alive;
  int in = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (in >= 0) ::close(in);
    return reply_status(fd, 404, "Not Found", keep_alive, head) && keep_alive;
  }
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type(*file) +
                    "\r\nContent-Length: " + std::to_string(st.st_size) + "\r\n" +
                    (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  bool ok = send_all(fd, msg.data(), msg.size());
  off_t offset = 0;
  while (ok && !head && offset < st.st_size) {
    ssize_t n = ::sendfile(fd, in, &offset, static_cast<size_t>(std::min<off_t>(st.st_size - offset, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank while it was sent can't be completed: drop the connection.
    if (n <= 0) ok = false;
  }
  ::close(in);
  return ok && keep_alive;
}

void ServedDirectory::State::serve_connection(int fd) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        reply_status(fd, 431, "Request Header Fields Too Large", false, false);
        return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string_view line = std::string_view(head).substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      reply_status(fd, 400, "Bad Request", false, false);
      return;
    }
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      reply_status(fd, 400, "Bad Request", false, false);
      return;
    }
    bool keep_alive = version == "HTTP/1.1";
    bool has_body = false;
    for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view h = std::string_view(head).substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
      pos = next;
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(h.substr(0, colon));
      std::string value = lower(h.substr(colon + 1));
      value.erase(0, value.find_first_not_of(" \t"));
      if (name == "connection") keep_alive = value.find("close") == std::string::npos &&
                                             (version == "HTTP/1.1" || value.find("keep-alive") != std::string::npos);
      if ((name == "content-length" && value != "0") || name == "transfer-encoding") has_body = true;
    }
    // Nothing here takes a body; refusing it keeps the framing simple.
    if (has_body) {
      reply_status(fd, method == "GET" || method == "HEAD" ? 400 : 405,
                   method == "GET" || method == "HEAD" ? "Bad Request" : "Method Not Allowed", false, false,
                   method == "GET" || method == "HEAD" ? "" : "Allow: GET, HEAD\r\n");
      return;
    }
    {
      std::lock_guard lock(mu);
      if (stopping) keep_alive = false;
    }
    if (!answer(fd, method, target, keep_alive)) return;
  }
}

void ServedDirectory::State::accept_loop(std::shared_ptr<State> self) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::lock_guard lock(mu);
        if (!stopping) continue;
      }
      break;
    }
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      break;
    }
    open_fds.insert(fd);
    ++active;
    try {
      std::thread([self, fd] {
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

ServedDirectory::ServedDirectory(const fs::path& dir, const std::string& host, int port)
    : state_(std::make_shared<State>()) {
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
const std::string& ServedDirectory::base_url() const { return state_->base_url; }

std::unique_ptr<ServedDirectory> serve_directory(const fs::path& dir, const std::string& host, int port) {
  return std::make_unique<ServedDirectory>(dir, host, port);
}

}  // namespace zandrel
