// The program's failures. Everything that reaches the outermost frame is
// turned into one message line and an exit status (see cli/app.cpp).
#pragma once
#include <stdexcept>
#include <string>

namespace zandrel {

// Base of all the program's own failures.
class ZandrelException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A child process failed.
class RunException : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// A requested manifest cannot be located or downloaded.
class ManifestNotFound : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// A command error with a message: printed as "Error: {message}" on standard
// error, status 1.
class CommandError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Bad usage of the command line: usage line and the error, status 2.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The user interrupted or cancelled a question: short notice, status 1.
class Abort : public std::runtime_error {
public:
  Abort() : std::runtime_error("Aborted!") {}
};

// An invalid value (the program's equivalent of a value error).
class ValueError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A file or program that does not exist.
class FileNotFoundError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An HTTP error status answered by a peer: "Error: [{code}] {text}".
class HttpStatusError : public std::runtime_error {
public:
  HttpStatusError(long status, std::string body, std::string url = {})
      : std::runtime_error("[" + std::to_string(status) + "] " + body),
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
class TransportError : public std::runtime_error {
public:
  explicit TransportError(const std::string& what) : std::runtime_error(what) {}
  TransportError(const std::string& what, long status, std::string body)
      : std::runtime_error(what), status_(status), body_(std::move(body)) {}
  bool has_response() const { return status_ != 0; }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

private:
  long status_ = 0;
  std::string body_;
};

}  // namespace zandrel
