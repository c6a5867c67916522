#include "clients/http.hpp"
#include "clients/http_upload.hpp"
#include "utils/url.hpp"
#include "clients/http_errors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "utils/errors.hpp"
#include "clients/curl_api.hpp"
#include "utils/log.hpp"
#include "utils/new_file.hpp"
#include "utils/safe_text.hpp"
#include "utils/text.hpp"
#include "utils/json_integers.hpp"

namespace zandrel {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  std::string lname = to_lower(name);
  for (const auto& [k, v] : headers)
    if (k == lname) return v;
  return std::nullopt;
}

void throw_http_status_error(long status, std::string body, std::string url) {
  switch (status) {
    case 400: throw HttpBadRequest(status, std::move(body), std::move(url));
    case 401: throw HttpUnauthorized(status, std::move(body), std::move(url));
    case 404: throw HttpNotFound(status, std::move(body), std::move(url));
    case 409: throw HttpConflict(status, std::move(body), std::move(url));
    default: throw HttpStatusError(status, std::move(body), std::move(url));
  }
}

HttpSession::HttpSession() : handle_(curl_api().easy_init()) {
  if (!handle_) throw ZandrelException("cannot initialise the HTTP client");
}

HttpSession::~HttpSession() { curl_api().easy_cleanup(static_cast<CURL*>(handle_)); }

std::string HttpSession::escape(const std::string& text) {
  const auto& api = curl_api();
  char* e = api.easy_escape(static_cast<CURL*>(handle_), text.c_str(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  if (e) api.free(e);
  return out;
}

bool add_response_header_line(const std::string& line, HttpHeaders& headers) {
  if (starts_with(line, "HTTP/")) {
    // A new response (after a redirect or 100-continue): forget the old headers.
    headers.clear();
    return true;
  }
  if (line == "\r\n" || line == "\n") return false;
  auto colon = line.find(':');
  if (colon != std::string::npos) headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// The longest header line libcurl reads.
constexpr size_t kHeaderLineLimit = 100 * 1024;

// An answer kept in memory grows in one string up to a quarter megabyte (or
// to its announced length), then in separate pieces that are joined once at
// the end into a string of the exact size, each piece handed back as soon as
// it is copied. Growing one string by doubling would hold, while it moves,
// up to twice the answer; this holds the answer and one small piece.
class BodyPieces {
public:
  BodyPieces() = default;
  BodyPieces(const BodyPieces&) = delete;
  BodyPieces& operator=(const BodyPieces&) = delete;
  ~BodyPieces() {
    for (auto& p : pieces_) ::munmap(p.data, kPieceSize);
  }

  void append(std::string& body, const char* data, size_t n) {
    if (pieces_.empty() && (body.size() + n <= body.capacity() || body.size() + n <= kDirect)) {
      body.append(data, n);
      return;
    }
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size == kPieceSize) {
        void* m = ::mmap(nullptr, kPieceSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        pieces_.push_back({static_cast<char*>(m), 0});
      }
      Piece& p = pieces_.back();
      size_t k = std::min(n, kPieceSize - p.size);
      std::memcpy(p.data + p.size, data, k);
      p.size += k;
      data += k;
      n -= k;
    }
  }

  void join(std::string& body) {
    if (pieces_.empty()) return;
    size_t total = body.size();
    for (const auto& p : pieces_) total += p.size;
    body.reserve(total);
    for (auto& p : pieces_) {
      body.append(p.data, p.size);
      ::munmap(p.data, kPieceSize);
    }
    pieces_.clear();
  }

private:
  static constexpr size_t kDirect = size_t(256) << 10;
  static constexpr size_t kPieceSize = size_t(256) << 10;
  struct Piece {
    char* data;
    size_t size;
  };
  std::vector<Piece> pieces_;
};

// The length an answer announces for its body as it will be kept, if it
// does (a compressed body announces the compressed length).
std::optional<size_t> announced_length(const HttpHeaders& headers) {
  std::optional<size_t> length;
  for (const auto& [k, v] : headers) {
    if (k == "content-encoding" && !iequals(v, "identity")) return std::nullopt;
    if (k == "content-length" && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos)
      length = std::strtoull(v.c_str(), nullptr, 10);
  }
  return length;
}

struct Transfer {
  HttpResponse* resp;
  const HttpRequest* req;
  CURL* handle;
  std::FILE* body_file = nullptr;
  bool body_read_failed = false;
  bool aborted_by_callback = false;
  bool too_large = false;
  bool read_timed_out = false;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_sent = 0;
  size_t received = 0;
  BodyPieces pieces;
  bool out_of_memory = false;
  // The answer is a redirect that will be followed: its body is dropped.
  bool redirect_body = false;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  t->last_activity = Clock::now();
  if (t->redirect_body) return n;
  if (t->req->on_data) {
    if (!t->req->on_data(ptr, n)) {
      t->aborted_by_callback = true;
      return 0;
    }
    return n;
  }
  if (t->received + n > t->req->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  // Nothing may be thrown through libcurl: running out of memory is
  // reported once the transfer has stopped.
  try {
    if (t->received == 0)
      if (auto length = announced_length(t->resp->headers)) t->resp->body.reserve(std::min(*length, t->req->max_body_bytes));
    t->pieces.append(t->resp->body, ptr, n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  t->received += n;
  return n;
}

// The read time-out: the longest silence once the request is on its way.
// libcurl calls this at least once a second, also while nothing arrives.
int progress_cb(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  auto now = Clock::now();
  curl_off_t pretransfer = 0;
  curl_api().easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Connecting has its own time-out; sending the body counts as activity.
  if (pretransfer == 0 || ulnow != t->last_sent) {
    t->last_sent = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= std::chrono::milliseconds(t->req->read_timeout_ms)) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

// Bigger pieces than libcurl's default make fast local peers faster; the
// memory held stays small.
constexpr long kUploadBufferSize = 512 * 1024;

size_t read_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = std::fread(buffer, 1, size * nitems, t->body_file);
  if (n == 0 && std::ferror(t->body_file)) {
    t->body_read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

int seek_cb(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  return fseeko(t->body_file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The file a request's body streams from, with its size.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> open_body_file(const std::filesystem::path& path, off_t& size) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    int err = errno;
    std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
    if (err == ENOENT) throw FileNotFoundError(msg);
    throw ValueError(msg);
  }
  if (fseeko(file.get(), 0, SEEK_END) != 0 || (size = ftello(file.get())) < 0) throw ValueError("cannot read " + path.string());
  std::rewind(file.get());
  return file;
}

size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  t->last_activity = Clock::now();
  if (!add_response_header_line(std::string(buffer, n), t->resp->headers)) {
    long status = 0;
    curl_api().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->redirect_body = t->req->follow_redirects && is_redirect(status) && t->resp->header("location");
    if (t->req->on_headers && !t->redirect_body) t->req->on_headers(status, t->resp->headers);
  }
  return n;
}

// Debug records never show secrets: they are masked before the body is cut
// short, so a secret cannot straddle the cut.
std::string body_for_log(const std::string& body) {
  constexpr size_t shown = 2000;
  std::string masked = log::mask_secrets(std::string_view(body).substr(0, 4 * shown));
  if (masked.size() > shown) masked = masked.substr(0, shown) + "... (" + std::to_string(body.size()) + " bytes)";
  return masked;
}

std::string headers_for_log(const HttpHeaders& headers) {
  std::string out;
  for (const auto& [k, v] : headers) out += (out.empty() ? "" : ", ") + k + ": " + v;
  return "{" + out + "}";
}

std::string seconds_text(long ms) { return float_repr(static_cast<double>(ms) / 1000.0); }

}  // namespace

namespace {

// One exchange on `h`, redirects not followed; with `upload`, the body
// streams from that file.
HttpResponse perform_once(CURL* h, const HttpRequest& req, const std::filesystem::path* upload) {
  const auto& api = curl_api();
  HttpResponse resp;
  Transfer t{&resp, &req, h};
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  if (req.total_timeout_ms > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  if (req.read_timeout_ms > 0) {
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // The platform and its downloads speak HTTP only: no file:// or other
  // schemes, not even through a redirect.
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by perform_on, which decides what may follow.
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // gzip and deflate only: some servers answer a wider offer with brotli at
  // its slowest setting, which costs seconds on large lists.
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  // HTTPS peers are verified against the system trust store, or against
  // the bundle named by SSL_CERT_FILE.
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) api.easy_setopt(h, CURLOPT_CAINFO, ca);
  // Streamed bodies arrive in chunks of 64 KiB: a quarter of the calls and
  // writes of the library's default.
  if (req.on_data) api.easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.method == "HEAD") api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  // A body would otherwise turn the request into a POST.
  else if (req.method != "GET" || req.body) api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.body) {
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> body_file(nullptr, std::fclose);
  if (upload) {
    off_t size = 0;
    body_file = open_body_file(*upload, size);
    t.body_file = body_file.get();
    api.easy_setopt(h, CURLOPT_UPLOAD, 1L);
    api.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    api.easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    api.easy_setopt(h, CURLOPT_READDATA, &t);
    api.easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
    api.easy_setopt(h, CURLOPT_SEEKDATA, &t);
    api.easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  }
  // A line break in a header would smuggle more headers onto the wire.
  for (const auto& [k, v] : req.headers)
    if (has_line_break(k) || has_line_break(v))
      throw ValueError("The value of the header " + printable(k) + " contains a line break; the request was not sent");
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = api.slist_append(headers, (k + ": " + v).c_str());
  if (req.body || upload) headers = api.slist_append(headers, "Expect:");
  if (headers) api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  if (log::verbose())
    log::debug("HTTP request: " + req.method + " " + hide_url_passwords(req.url) + " headers: " + headers_for_log(req.headers) +
               (req.body ? " body: " + body_for_log(*req.body) : "") +
               (upload ? " file: " + upload->string() : ""));
  CURLcode rc = api.easy_perform(h);
  if (headers) api.slist_free_all(headers);
  if (t.out_of_memory) throw std::bad_alloc();
  t.pieces.join(resp.body);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  char* eff = nullptr;
  api.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  if (t.body_read_failed) throw ValueError("cannot read " + upload->string() + ": " + std::strerror(errno));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.aborted_by_callback)) {
    std::string reason = *errbuf ? errbuf : api.easy_strerror(rc);
    std::string where = req.method + " " + hide_url_passwords(req.url) + ": ";
    log::debug("HTTP failure: " + where + reason);
    if (t.too_large)
      throw TransportError(where + "the answer is larger than " + size_text(req.max_body_bytes) + "; it was not read");
    if (t.read_timed_out) rc = CURLE_OPERATION_TIMEDOUT, reason = "read";
    // The overall bound, whichever phase it ended (libcurl's clock starts a
    // little after this one, hence the margin).
    if (rc == CURLE_OPERATION_TIMEDOUT && !t.read_timed_out && req.total_timeout_ms > 0 &&
        Clock::now() - t.started >= std::chrono::milliseconds(req.total_timeout_ms) - std::chrono::milliseconds(50))
      throw HttpTimeoutError(where + "no complete answer within " + seconds_text(req.total_timeout_ms) +
                             " s (the limit for one call, ZANDREL_HTTP_TIMEOUT)");
    switch (rc) {
      case CURLE_OUT_OF_MEMORY: {
        // libcurl says "Out of memory" when a header is past its limits.
        size_t request_headers = 0;
        const std::string* longest = nullptr;
        for (const auto& [k, v] : req.headers) {
          request_headers += k.size() + v.size() + 4;
          if (!longest || v.size() > longest->size()) longest = &v;
        }
        if (request_headers > kHeaderLineLimit)
          throw TransportError(where + "the request's headers are too large to send (" + size_text(request_headers) +
                               "; the longest value is " + size_text(longest->size()) + ")");
        throw TransportError(where + "the answer's headers are too large to read (a header line may hold at most " +
                             size_text(kHeaderLineLimit) + ")");
      }
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        throw HttpConnectError(where + reason);
      case CURLE_OPERATION_TIMEDOUT:
        if (resp.status == 0 && reason.find("onnect") != std::string::npos)
          throw HttpTimeoutError(where + "connection timed out (connect timeout=" + seconds_text(req.connect_timeout_ms) + " s)");
        throw HttpTimeoutError(where + "read timed out (read timeout=" + seconds_text(req.read_timeout_ms) + " s)");
      default:
        // A cut-off or garbled answer: whatever arrived is not worth showing.
        throw TransportError(where + reason);
    }
  }
  if (log::verbose())
    log::debug("HTTP response: " + req.method + " " + hide_url_passwords(req.url) + " -> " + std::to_string(resp.status) +
               " headers: " + headers_for_log(resp.headers) + (req.on_data ? "" : " body: " + body_for_log(resp.body)));
  return resp;
}

constexpr int kMaxRedirects = 30;

std::string url_scheme(const std::string& url) {
  auto colon = url.find("://");
  return colon == std::string::npos ? std::string() : to_lower(url.substr(0, colon));
}

// "scheme://host:port" in lower case, the port written out even when it
// is the default; user information left out.
std::string url_origin(const std::string& url) {
  std::string scheme = url_scheme(url);
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // The port follows the last ":" outside the brackets of an IPv6 host.
  size_t from = !authority.empty() && authority.front() == '[' ? authority.find(']') : 0;
  size_t colon = from == std::string::npos ? std::string::npos : authority.find(':', from);
  std::string port;
  if (colon != std::string::npos) {
    port = authority.substr(colon + 1);
    authority.erase(colon);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + to_lower(authority) + ":" + port;
}

void drop_headers(HttpHeaders& headers, std::initializer_list<const char*> names) {
  std::erase_if(headers, [&](const auto& h) {
    for (const char* n : names)
      if (iequals(h.first, n)) return true;
    return false;
  });
}

// Follows redirects one hop at a time, so that each hop is judged: never
// from https to http, never to another origin with credentials, and a
// POST moved by 301/302 (or anything by 303) is re-sent as a GET without
// its body. Towards another origin the Authorization and Cookie headers
// stay behind.
HttpResponse perform_on(CURL* h, const HttpRequest& first, const std::filesystem::path* upload) {
  HttpResponse resp = perform_once(h, first, upload);
  if (!first.follow_redirects) return resp;
  bool credentials = first.carries_credentials || (first.body && log::mask_secrets(*first.body) != *first.body);
  std::optional<HttpRequest> hop;
  for (int hops = 0; is_redirect(resp.status) && resp.header("location"); ++hops) {
    const HttpRequest& cur = hop ? *hop : first;
    std::string where = first.method + " " + hide_url_passwords(first.url) + ": ";
    if (hops >= kMaxRedirects)
      throw TransportError(where + "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed", resp.status,
                           resp.body);
    char* target = nullptr;
    curl_api().easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    std::string to = target ? target : resolve_reference(cur.url, *resp.header("location"));
    std::string to_shown = printable(hide_url_passwords(to));
    std::string scheme = url_scheme(to);
    if (scheme != "http" && scheme != "https")
      throw TransportError(where + "the answer redirects to " + to_shown +
                           ", which is not an http or https address; not followed");
    if (url_scheme(cur.url) == "https" && scheme == "http")
      throw TransportError(where + "the answer redirects from https to plain http (" + to_shown + "); not followed");
    bool other_origin = url_origin(to) != url_origin(cur.url);
    if (other_origin && credentials)
      throw TransportError(where + "the answer redirects to another origin (" + to_shown +
                           "); a request that carries credentials does not follow it");
    HttpRequest next = cur;
    next.url = to;
    if ((resp.status == 303 && next.method != "HEAD") ||
        ((resp.status == 301 || resp.status == 302) && next.method == "POST")) {
      next.method = "GET";
      next.body.reset();
      upload = nullptr;
      drop_headers(next.headers, {"Content-Type"});
    }
    if (other_origin) drop_headers(next.headers, {"Authorization", "Proxy-Authorization", "Cookie", "X-OTP"});
    hop = std::move(next);
    curl_api().easy_reset(h);
    resp = perform_once(h, *hop, upload);
  }
  return resp;
}

}  // namespace

HttpResponse HttpSession::perform(const HttpRequest& req) {
  CURL* h = static_cast<CURL*>(handle_);
  // Reset options but keep the connection cache of the handle.
  curl_api().easy_reset(h);
  return perform_on(h, req, nullptr);
}

HttpResponse upload_file(const HttpUploadRequest& upload) {
  // A handle of its own keeps the connection open between the files.
  static std::unique_ptr<CURL, void (*)(CURL*)> h(curl_api().easy_init(), [](CURL* c) { curl_api().easy_cleanup(c); });
  if (!h) throw ZandrelException("cannot initialise the HTTP client");
  curl_api().easy_reset(h.get());
  HttpRequest req;
  req.method = upload.method;
  req.url = upload.url;
  req.headers = upload.headers;
  req.connect_timeout_ms = upload.connect_timeout_ms;
  req.read_timeout_ms = upload.read_timeout_ms;
  return perform_on(h.get(), req, &upload.file);
}

HttpSession& http_session() {
  // One per thread: a libcurl handle must not be shared between threads.
  thread_local HttpSession session;
  return session;
}

// ------------------------------------------------------------------ encoding

std::optional<std::string> param_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return v.dump();
    case Json::value_t::number_float: return float_repr(v.get<double>());
    default: return json_text(v);
  }
}

std::string encode_params(const Json& params) {
  std::string out;
  if (!params.is_object()) return out;
  auto add = [&](const std::string& key, const Json& value) {
    auto text = param_text(value);
    if (!text) return;
    if (!out.empty()) out += '&';
    out += percent_encode(key, true) + "=" + percent_encode(*text, true);
  };
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it.value().is_array())
      for (const auto& item : it.value()) add(it.key(), item);
    else
      add(it.key(), it.value());
  }
  return out;
}

std::string url_with_params(const std::string& url, const Json& params) {
  std::string q = encode_params(params);
  if (q.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + q;
}

// ------------------------------------------------------------------ client

long http_total_timeout_ms() {
  const char* env = std::getenv("ZANDREL_HTTP_TIMEOUT");
  if (env && *env) {
    char* end = nullptr;
    double seconds = std::strtod(env, &end);
    if (end && *end == '\0' && seconds >= 0 && seconds < 1e9) return static_cast<long>(seconds * 1000);
    log::warning(std::string("ZANDREL_HTTP_TIMEOUT is not a number of seconds; using ") +
                 float_repr(HttpClient::DEFAULT_TOTAL_TIMEOUT));
  }
  return static_cast<long>(HttpClient::DEFAULT_TOTAL_TIMEOUT * 1000);
}

HttpClient::HttpClient(double connect_timeout, double read_timeout, int attempts)
    : total_timeout_ms_(http_total_timeout_ms()) {
  set_timeouts(connect_timeout, read_timeout);
  set_attempts(attempts);
}

void HttpClient::set_timeouts(double connect_timeout, double read_timeout) {
  connect_timeout_ms_ = static_cast<long>(connect_timeout * 1000);
  read_timeout_ms_ = static_cast<long>(read_timeout * 1000);
}

HttpResponse HttpClient::perform_with_retries(HttpRequest& req) {
  req.connect_timeout_ms = connect_timeout_ms_;
  req.read_timeout_ms = read_timeout_ms_;
  for (int attempt = 1;; ++attempt) {
    try {
      return http_session().perform(req);
    } catch (const HttpConnectError&) {
      // Nothing reached the peer, so any method may be sent again. Time-outs
      // are not retried: they have already used up the allowed wait.
      if (attempt >= attempts_) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 << (attempt - 1)));
    }
  }
}

namespace {
bool g_dry_run_guard = false;
}

void set_dry_run_guard(bool on) { g_dry_run_guard = on; }

HttpResponse HttpClient::send(const std::string& method, const std::string& url, const HttpOptions& opts) {
  if (opts.json && opts.form) throw ValueError("data and json are mutually exclusive");
  if (g_dry_run_guard && !opts.changes_nothing && method != "GET" && method != "HEAD" && method != "PROPFIND")
    throw ZandrelException("A dry run does not send " + method + " " + hide_url_passwords(url));
  HttpRequest req;
  req.method = method;
  req.url = url_with_params(url, opts.params);
  req.headers = opts.headers;
  auto has_header = [&](const std::string& name) {
    for (const auto& [k, v] : req.headers)
      if (iequals(k, name)) return true;
    return false;
  };
  if (opts.json) {
    req.body = json_text(*opts.json);
    if (!has_header("Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
  } else if (opts.form) {
    req.body = encode_params(*opts.form);
    if (!has_header("Content-Type")) req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (opts.data) {
    req.body = *opts.data;
  }
  if (!has_header("Accept")) req.headers.emplace_back("Accept", "application/json, */*");
  req.carries_credentials = opts.carries_credentials;
  req.total_timeout_ms = total_timeout_ms_;
  req.max_body_bytes = max_body_bytes_;
  return perform_with_retries(req);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& url, const HttpOptions& opts) {
  HttpResponse resp = send(method, url, opts);
  if (resp.status >= 400) throw_http_status_error(resp.status, std::move(resp.body), resp.effective_url.empty() ? url : resp.effective_url);
  return resp;
}

namespace {

// Streams a file to disk behind the download: each finished window is
// handed to the disk at once and the one before it waited for, so a file
// that is synced at the end finds almost nothing left to write, and the
// transfer never stalls on a whole file's write-back.
class WriteBehind {
public:
  static constexpr size_t kWindow = size_t{32} << 20;

  void advance(int fd, size_t written) {
    if (written - started_ < kWindow) return;
    ::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(written - started_), SYNC_FILE_RANGE_WRITE);
    if (started_ > done_)
      ::sync_file_range(fd, static_cast<off_t>(done_), static_cast<off_t>(started_ - done_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    done_ = started_;
    started_ = written;
  }

private:
  size_t started_ = 0;  // written up to here has been handed to the disk
  size_t done_ = 0;     // and up to here has reached it
};

}  // namespace

size_t HttpClient::download(const std::string& url, const std::filesystem::path& dest, const HttpHeaders& headers,
                            const std::function<void(size_t, size_t)>& on_progress,
                            const std::filesystem::path& temp_path, bool sync_before_rename) {
  namespace fs = std::filesystem;
  fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  fs::create_directories(dir);
  // A named temporary file may be left over from a killed run: it is
  // replaced, but never through a symbolic link and never while another
  // download writes it.
  PendingFile::Options options{.mode = fs::perms(0644)};
  if (!temp_path.empty()) options = {.mode = fs::perms(0644), .temp_name = temp_path, .replace_leftover = true};
  PendingFile file(dest, std::move(options));
  const fs::path& tmp = file.path();
  const int fd = file.fd();

  size_t received = 0;
  WriteBehind write_behind;
  size_t total = 0;
  long status = 0;
  std::string error_body;  // an error page is kept (bounded) instead of written
  std::string write_error;
  HttpRequest req;
  req.url = url;
  req.headers = headers;
  req.on_headers = [&](long st, const HttpHeaders& hs) {
    status = st;
    total = 0;
    for (const auto& [k, v] : hs)
      if (k == "content-length") total = std::strtoull(v.c_str(), nullptr, 10);
  };
  req.on_data = [&](const char* p, size_t n) {
    if (status >= 400) {
      if (error_body.size() < 65536) error_body.append(p, std::min<size_t>(n, 65536 - error_body.size()));
      return true;
    }
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = std::strerror(errno);
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
      received += static_cast<size_t>(w);
    }
    if (sync_before_rename) write_behind.advance(fd, received);
    if (on_progress) on_progress(received, total);
    return true;
  };
  HttpResponse resp = perform_with_retries(req);
  if (!write_error.empty()) throw TransportError("cannot write " + tmp.string() + ": " + write_error);
  if (resp.status >= 400) throw_http_status_error(resp.status, error_body, url);
  try {
    file.commit(sync_before_rename);
  } catch (const std::exception& e) {
    throw TransportError("cannot write " + dest.string() + ": " + e.what());
  }
  return received;
}

}  // namespace zandrel
