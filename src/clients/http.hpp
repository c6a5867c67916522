// A small HTTP client over libcurl. One session keeps one connection per
// host alive for the whole invocation.
#pragma once
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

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
  // When set, the body is streamed to this callback instead of being kept.
  std::function<bool(const char*, size_t)> on_data;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // of the final response, names lower-cased
  std::string effective_url;
  std::optional<std::string> header(const std::string& name) const;
};

class HttpSession {
public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Performs the request. Transport failures (refused, time-out, bad URL)
  // throw TransportError; HTTP statuses are returned, not thrown.
  HttpResponse perform(const HttpRequest& req);

  // Percent-encodes a text for a URL query or path.
  std::string escape(const std::string& text);

private:
  void* handle_;
};

// The session shared by the whole invocation.
HttpSession& http_session();

}  // namespace zandrel
