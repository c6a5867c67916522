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

// Replaces passwords, tokens, secrets, one-time codes and Authorization
// header values with "***".
std::string mask_secrets(std::string_view text);

}  // namespace zandrel::log
