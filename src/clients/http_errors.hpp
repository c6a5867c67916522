// What a peer's HTTP answer or the transport to it can fail with.
#pragma once
#include <string>

#include "utils/errors.hpp"

namespace zandrel {

// An HTTP error status answered by a peer: "Error: [{code}] {text}".
class HttpStatusError : public ZandrelException {
public:
  HttpStatusError(long status, std::string body, std::string url = {})
      : ZandrelException("[" + std::to_string(status) + "] " + body),
        status_(status), body_(std::move(body)), url_(std::move(url)) {}
  long status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string& url() const { return url_; }

private:
  long status_;
  std::string body_;
  std::string url_;
};

// A transport failure (connection refused, time-out, bad URL, broken body).
// When a response was received, `status` and `body` describe it.
class TransportError : public ZandrelException {
public:
  explicit TransportError(const std::string& what) : ZandrelException(what) {}
  TransportError(const std::string& what, long status, std::string body)
      : ZandrelException(what), status_(status), body_(std::move(body)) {}
  bool has_response() const { return status_ != 0; }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

private:
  long status_ = 0;
  std::string body_;
};

}  // namespace zandrel
