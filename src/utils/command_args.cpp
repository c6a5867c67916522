/*
 * Validates text before it is passed as an argument to another program, throwing ValueError with
 * the rejected text quoted in the message. Each check is stateless, so callers may run them in any
 * order.
 */
#include "utils/command_args.hpp"

#include <arpa/inet.h>

#include "utils/errors.hpp"
#include "utils/safe_text.hpp"

namespace zandrel {

namespace {

// The text between single quotes, quotes and backslashes escaped, control
// characters shown as escapes.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash is escaped as well as the quote so the result stays unambiguous: a'b becomes
    // 'a\'b' and a\b becomes 'a\\b'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return printable(out + "'");
}

}  // namespace

void require_plain_name(const std::string& what, const std::string& name) {
  // A std::string can hold a NUL byte that would cut the name short once it is passed on as a C
  // string, so such a name is refused along with the other cases.
  if (name.empty() || name.front() == '-' || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    throw ValueError("Invalid " + what + " name " + quoted(name) +
                     ": it must not be empty, start with '-' or contain '/' or '..'");
}

void require_user_name(const std::string& user) {
  bool bad = user.empty() || user.front() == '-' || has_control_char(user) ||
             user.find_first_of("@:/ \t") != std::string::npos;
  if (bad)
    throw ValueError("Invalid user name " + quoted(user) +
                     ": it must not be empty, start with '-' or contain '@', ':', '/' or blanks");
}

void require_ip_address(const std::string& what, const std::string& address) {
  unsigned char buf[16];
  bool ok = address.find('\0') == std::string::npos &&
            (inet_pton(AF_INET, address.c_str(), buf) == 1 || inet_pton(AF_INET6, address.c_str(), buf) == 1);
  if (!ok) throw ValueError("Invalid " + what + " " + quoted(address) + ": not an IP address");
}

void require_absolute_path(const std::string& what, const std::string& path) {
  if (path.empty() || path.front() != '/' || has_control_char(path))
    throw ValueError("Invalid " + what + " " + quoted(path) + ": not an absolute path");
}

}  // namespace zandrel
