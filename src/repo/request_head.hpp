// The head of one HTTP/1.x request as the deploy file server reads it:
// strictly, and only what a read-only server needs.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

struct RequestHead {
  std::string method;
  std::string target;
  bool keep_alive = false;
  // A Content-Length other than 0 or any Transfer-Encoding: the request
  // carries a body, which this server never reads.
  bool has_body = false;
};

// Where the head that `buffer` starts with ends (just after its blank line),
// or npos while it is incomplete.
std::size_t request_head_end(std::string_view buffer);

// Parses a head without its closing blank line; nothing when the request
// line is malformed or the version is not HTTP/1.0 or HTTP/1.1.
std::optional<RequestHead> parse_request_head(std::string_view head);

}  // namespace zandrel
