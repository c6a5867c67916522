/*
 * Percent-encodes and decodes text, and resolves URL references by the RFC 3986 rules. Each
 * resolving or inspecting function first splits its input into the five parts of UriParts with
 * split_uri. resolve_reference builds the target parts by section 5.2.2, cleans paths with
 * remove_dot_segments, and writes the result back with compose. url_join calls resolve_reference
 * once per part, each time against the previous result with a single trailing slash added.
 * get_base_url and url_host read only the authority, through host_and_port.
 */
#include "utils/url.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zandrel {

namespace {

// An absent part differs from an empty one. "x?" has an empty query and "x" has none, and compose
// writes the "?" only for the first.
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool valid_scheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The split of appendix B, with the scheme accepted only when it follows
// the scheme grammar (so "1.0:x" stays a relative path).
UriParts split_uri(const std::string& u) {
  UriParts p;
  size_t i = 0;
  size_t stop = u.find_first_of(":/?#");
  // A scheme needs a ':' before any '/', '?' or '#', and a valid scheme name before it. Otherwise
  // the text is read from the start as authority or path.
  if (stop != std::string::npos && stop > 0 && u[stop] == ':' && valid_scheme(u.substr(0, stop))) {
    p.scheme = u.substr(0, stop);
    i = stop + 1;
  }
  // An authority is read only where "//" stands at this point, that is, right after the scheme or
  // at the start of a relative reference.
  if (u.compare(i, 2, "//") == 0) {
    size_t end = u.find_first_of("/?#", i + 2);
    if (end == std::string::npos) end = u.size();
    p.authority = u.substr(i + 2, end - i - 2);
    i = end;
  }
  size_t end = u.find_first_of("?#", i);
  if (end == std::string::npos) end = u.size();
  p.path = u.substr(i, end - i);
  i = end;
  if (i < u.size() && u[i] == '?') {
    end = u.find('#', i);
    if (end == std::string::npos) end = u.size();
    p.query = u.substr(i + 1, end - i - 1);
    i = end;
  }
  if (i < u.size() && u[i] == '#') p.fragment = u.substr(i + 1);
  return p;
}

// Moves segments from in to out (RFC 3986 5.2.4). For "/a/b/../c/./d": "/a" and "/b" move, "/../"
// drops "/b" from out, "/c" moves, "/./" shrinks to "/d", and "/d" moves, giving "/a/c/d".
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) in.erase(0, 3);
    else if (in.rfind("./", 0) == 0) in.erase(0, 2);
    else if (in.rfind("/./", 0) == 0) in.erase(0, 2);
    else if (in == "/.") in = "/";
    else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      size_t slash = out.rfind('/');
      // Removes the last "/segment" of out, or all of out when it has no slash.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") in.clear();
    else {
      // Takes one segment with its leading slash, up to but not including the next slash.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

std::string compose(const UriParts& p) {
  std::string s;
  if (p.scheme) s += *p.scheme + ":";
  if (p.authority) s += "//" + *p.authority;
  s += p.path;
  if (p.query) s += "?" + *p.query;
  if (p.fragment) s += "#" + *p.fragment;
  return s;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, bool plus_for_space, std::string_view also_safe) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps bytes above 0x7F positive for the hex lookup. For example,
  // byte 0xE4 becomes "%E4", with upper-case digits.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
        c == '~' || also_safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after '%', so a "%4" at the end or a "%zz" is copied as
    // written. "+" is never turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string resolve_reference(const std::string& base_text, const std::string& ref_text) {
  UriParts base = split_uri(base_text);
  UriParts r = split_uri(ref_text);
  UriParts t;
  // A reference with its own scheme keeps its own authority, path and query; only its dot segments
  // are removed.
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      // An empty path, as in "?q" or "#f", keeps the base path and the base query, unless the
      // reference brings its own query.
      if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          // A base with an authority and an empty path merges as "/" plus the reference (section
          // 5.2.3).
          if (base.authority && base.path.empty()) merged = "/" + r.path;
          else {
            size_t slash = base.path.rfind('/');
            // Otherwise everything after the base's last slash is replaced: "/a/b" with "c" gives
            // "/a/c". A base path with no slash gives the reference alone.
            merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The fragment always comes from the reference, even when it is absent.
  t.fragment = r.fragment;
  return compose(t);
}

std::string url_join(const std::string& base, const std::vector<std::string>& parts) {
  std::string url = base;
  for (const auto& part : parts) url = resolve_reference(strip_trailing_slashes(url) + "/", part);
  return url;
}

namespace {

// The authority without user information.
std::string host_and_port(const UriParts& p) {
  std::string authority = p.authority.value_or("");
  // The split is at the last '@', so user information that itself holds '@' is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

}  // namespace

std::string get_base_url(const std::string& url) {
  auto p = split_uri(url);
  // With no scheme, the result begins with "://"; with no authority, it ends there.
  return p.scheme.value_or("") + "://" + host_and_port(p);
}

std::string url_host(const std::string& url) {
  std::string authority = host_and_port(split_uri(url));
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    // Returns the text inside the brackets, so "[::1]:80" gives "::1". An unclosed bracket gives
    // everything after '['.
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // Stops at the first ':', which drops the port; with no colon, the whole authority is returned.
  return authority.substr(0, authority.find(':'));
}

}  // namespace zandrel
