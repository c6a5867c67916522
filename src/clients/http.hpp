// A small HTTP client over libcurl. One session keeps one connection per
// host alive for the whole invocation.
//
// Two layers: `HttpSession::perform` sends one request and returns whatever
// status came back (transport failures throw); `HttpClient` adds what the
// platform clients need on top: per-client time-outs, connection retries,
// query/form/JSON bodies, typed errors for error statuses and streamed
// downloads.
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/errors.hpp"
#include "clients/http_errors.hpp"
#include "utils/json.hpp"

namespace zandrel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Answers read into memory (to be parsed) are refused beyond this size.
inline constexpr size_t MAX_BODY_BYTES = size_t(256) << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 5000;
  // Longest pause without any data before giving up (a read time-out).
  long read_timeout_ms = 5000;
  // Limit on the whole exchange; 0 means none.
  long total_timeout_ms = 0;
  bool follow_redirects = true;
  // The request carries credentials (a password, a token or a one-time
  // code): a redirect to another origin fails instead of being followed.
  // A body that names a secret counts as such without being marked.
  bool carries_credentials = false;
  // Largest body kept in memory; a longer answer fails (streamed bodies
  // have no limit).
  size_t max_body_bytes = MAX_BODY_BYTES;
  // When set, the body is streamed to this callback instead of being kept.
  std::function<bool(const char*, size_t)> on_data;
  // Called when the headers of each response have arrived (a followed
  // redirect gives more than one call), with the status and the headers.
  std::function<void(long, const HttpHeaders&)> on_headers;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // of the final response, names lower-cased
  std::string effective_url;
  std::optional<std::string> header(const std::string& name) const;
};

// ------------------------------------------------------------------ errors

// The typed error statuses. All derive from HttpStatusError, which the
// outermost frame prints as "Error: [{code}] {text}".
class HttpBadRequest : public HttpStatusError {
public:
  using HttpStatusError::HttpStatusError;
};
class HttpUnauthorized : public HttpStatusError {
public:
  using HttpStatusError::HttpStatusError;
};
class HttpNotFound : public HttpStatusError {
public:
  using HttpStatusError::HttpStatusError;
};
class HttpConflict : public HttpStatusError {
public:
  using HttpStatusError::HttpStatusError;
};

// The connection could not be made (refused, unknown host): nothing was
// sent, so the request may be retried whatever its method.
class HttpConnectError : public TransportError {
public:
  using TransportError::TransportError;
};
// The peer did not answer in time (connect or read time-out).
class HttpTimeoutError : public TransportError {
public:
  using TransportError::TransportError;
};

// Throws the typed error for `status` (400 or above).
[[noreturn]] void throw_http_status_error(long status, std::string body, std::string url = {});

// ------------------------------------------------------------------ session

class HttpSession {
public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Performs the request. Transport failures (refused, time-out, bad URL)
  // throw TransportError (HttpConnectError / HttpTimeoutError where the
  // cause is known); HTTP statuses are returned, not thrown.
  HttpResponse perform(const HttpRequest& req);

  // Percent-encodes a text for a URL query or path.
  std::string escape(const std::string& text);

private:
  void* handle_;
};

// Adds one raw response header line to `headers` (names lower-cased); a
// status line starts a new response and clears them. Returns false for the
// blank line that ends the headers.
bool add_response_header_line(const std::string& line, HttpHeaders& headers);

// The session shared by the whole invocation.
HttpSession& http_session();

// ------------------------------------------------------------------ encoding

// The text a query or form value is sent as: strings as they are, numbers
// in decimal, booleans "True"/"False"; null gives nullopt (left out).
std::optional<std::string> param_text(const Json& value);

// "k=v&k2=v2" from an object of parameters: a list repeats its key once per
// element, null values are left out, everything is percent-encoded.
std::string encode_params(const Json& params);

// `url` with the encoded parameters appended after "?" (or "&" when the URL
// already has a query). Unchanged when nothing is left to send.
std::string url_with_params(const std::string& url, const Json& params);

// ------------------------------------------------------------------ client

struct HttpOptions {
  Json params;                     // query parameters (object), or null
  HttpHeaders headers;
  std::optional<Json> json;        // JSON body
  std::optional<Json> form;        // form body (object)
  std::optional<std::string> data; // raw body, sent as is
  bool carries_credentials = false;  // see HttpRequest
  bool changes_nothing = false;      // a token request: sent in a dry run too (see set_dry_run_guard)
};

// In a dry run every request that may change a server's state (any method
// but GET, HEAD and PROPFIND, unless marked `changes_nothing`) is refused
// here, below the clients that print such requests instead of sending them.
void set_dry_run_guard(bool on);

// The typed HTTP client of the platform clients. Copies share the session's
// connections; time-outs and retries are per client.
class HttpClient {
public:
  static constexpr double DEFAULT_CONNECT_TIMEOUT = 5.0;
  static constexpr double DEFAULT_READ_TIMEOUT = 5.0;
  static constexpr int DEFAULT_ATTEMPTS = 3;
  // The longest one call may take in all, so that a peer trickling bytes
  // cannot hold a command forever; ZANDREL_HTTP_TIMEOUT (seconds, 0 for
  // none) replaces it. Downloads have no such bound: they fail only when
  // no data arrives for the read time-out.
  static constexpr double DEFAULT_TOTAL_TIMEOUT = 600.0;

  explicit HttpClient(double connect_timeout = DEFAULT_CONNECT_TIMEOUT, double read_timeout = DEFAULT_READ_TIMEOUT,
                      int attempts = DEFAULT_ATTEMPTS);

  void set_timeouts(double connect_timeout, double read_timeout);
  // How often a connection is tried before a connect failure is final;
  // availability probes set 1.
  void set_attempts(int attempts) { attempts_ = attempts < 1 ? 1 : attempts; }
  int attempts() const { return attempts_; }
  double connect_timeout() const { return connect_timeout_ms_ / 1000.0; }
  double read_timeout() const { return read_timeout_ms_ / 1000.0; }
  // Probes shorten the overall bound and the answer they read.
  void set_total_timeout(double seconds) { total_timeout_ms_ = static_cast<long>(seconds * 1000); }
  void set_max_body_bytes(size_t bytes) { max_body_bytes_ = bytes; }

  // Sends the request; statuses of 400 and above throw the typed errors.
  HttpResponse request(const std::string& method, const std::string& url, const HttpOptions& opts = {});
  // The same without the status check.
  HttpResponse send(const std::string& method, const std::string& url, const HttpOptions& opts = {});

  HttpResponse get(const std::string& url, const HttpOptions& opts = {}) { return request("GET", url, opts); }
  HttpResponse post(const std::string& url, const HttpOptions& opts = {}) { return request("POST", url, opts); }
  HttpResponse put(const std::string& url, const HttpOptions& opts = {}) { return request("PUT", url, opts); }
  HttpResponse del(const std::string& url, const HttpOptions& opts = {}) { return request("DELETE", url, opts); }

  // Streams the body of a GET into `dest` (through a temporary file in the
  // same directory, renamed into place when complete), keeping only small
  // buffers in memory. Error statuses throw the typed errors and leave
  // `dest` untouched. `on_progress(received, total)` is called as data
  // arrives (total 0 when unknown). Returns the number of bytes written.
  // `temp_path` names the temporary file (replaced if it exists); empty: a
  // unique hidden name beside `dest`. With `sync_before_rename` off the
  // caller makes the file durable itself (one sync for many files).
  size_t download(const std::string& url, const std::filesystem::path& dest, const HttpHeaders& headers = {},
                  const std::function<void(size_t, size_t)>& on_progress = nullptr,
                  const std::filesystem::path& temp_path = {}, bool sync_before_rename = true);

private:
  HttpResponse perform_with_retries(HttpRequest& req);
  long connect_timeout_ms_;
  long read_timeout_ms_;
  long total_timeout_ms_;
  size_t max_body_bytes_ = MAX_BODY_BYTES;
  int attempts_;
};

// The overall bound of one call in milliseconds: ZANDREL_HTTP_TIMEOUT, else
// HttpClient::DEFAULT_TOTAL_TIMEOUT; 0 means none.
long http_total_timeout_ms();

}  // namespace zandrel
