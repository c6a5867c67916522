// URLs: percent-encoding and RFC 3986 reference resolution.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// Every byte but the unreserved ones (letters, digits, "-._~") and those of
// `also_safe` as "%XX"; a space as "+" when `plus_for_space` (form and
// query encoding).
std::string percent_encode(std::string_view text, bool plus_for_space = false, std::string_view also_safe = {});

// "%XX" escapes decoded; malformed escapes stay as written.
std::string percent_decode(std::string_view text);

// Joins URL parts: for each further part, trailing "/" are removed from the
// base, one "/" is appended, and the part is resolved against it as an
// RFC 3986 relative reference (a plain segment is appended, "/x" replaces
// the path, an absolute URL replaces everything).
std::string url_join(const std::string& base, const std::vector<std::string>& parts);

// RFC 3986 section 5.2 reference resolution.
std::string resolve_reference(const std::string& base, const std::string& ref);

// "<scheme>://<host[:port]>" of a URL (user information dropped).
std::string get_base_url(const std::string& url);
// The host of a URL ("" when it has none); brackets of an IPv6 host are dropped.
std::string url_host(const std::string& url);

}  // namespace zandrel
