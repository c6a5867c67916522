// The diagnostic log on standard error. Quiet (warnings and worse) unless
// --verbose switches it to debug. Secrets are masked in every record.
#pragma once
#include <string>
#include <string_view>

namespace zandrel::log {

void set_verbose(bool on);
bool verbose();

void debug(std::string_view msg);
void info(std::string_view msg);
void warning(std::string_view msg);
void error(std::string_view msg);

// Replaces the values of sensitive keys (anything naming a password,
// secret, token, code, key, one-time password, cookie or authorisation) with
// "***" in JSON and form bodies, query strings and header lists. Linear in
// the length of the text.
std::string mask_secrets(std::string_view text);

// Whether a key or header name is one whose value is never shown.
bool is_sensitive_key(std::string_view name);

}  // namespace zandrel::log
