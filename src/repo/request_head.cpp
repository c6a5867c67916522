/*
 * Finds where an HTTP/1.x request head ends in a buffer and parses its request line and the two
 * header facts a read-only server needs. The prefix up to request_head_end's result is what
 * parse_request_head takes.
 */
#include "repo/request_head.hpp"

#include "utils/text.hpp"

namespace zandrel {

std::size_t request_head_end(std::string_view buffer) {
  std::size_t end = buffer.find("\r\n\r\n");
  // The position includes the blank line: "GET / HTTP/1.1\r\n\r\n" gives 18.
  return end == std::string_view::npos ? end : end + 4;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  if (head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n") head.remove_suffix(4);
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // Two distinct spaces are required. The target is everything between the first and the last
  // space.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  RequestHead req;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool http11 = version == "HTTP/1.1";
  req.keep_alive = http11;
  for (std::size_t pos = eol; pos != std::string_view::npos && pos < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view h = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    pos = next;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = to_lower(h.substr(0, colon));
    std::string value = to_lower(h.substr(colon + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "connection")
      req.keep_alive = value.find("close") == std::string::npos && (http11 || value.find("keep-alive") != std::string::npos);
    if ((name == "content-length" && value != "0") || name == "transfer-encoding") req.has_body = true;
  }
  return req;
}

}  // namespace zandrel
