// The fixed parts of an installation: machine profiles, the names of its
// networks and machine, and the random texts it is given.
#include "clients/encryptor.hpp"
#include "commands/bootstrap/bootstrap.hpp"
#include "utils/text.hpp"

namespace zandrel::bootstrap {

// Built once on first call. Each entry holds a name, a core count and a memory size, which
// single_bootstrap copies onto the machine.
const std::vector<Profile>& profiles() {
  static const std::vector<Profile> all{
      {"develop", 1, 1024}, {"small", 2, 2048}, {"medium", 4, 8192}, {"large", 8, 16384}, {"legacy", 2, 4096}};
  return all;
}

// The names are compared in upper case, so "MEDIUM" finds "medium"; an unknown name yields
// nullopt, and plan_bootstrap turns that into a UsageError.
std::optional<Profile> find_profile(const std::string& name) {
  for (const auto& p : profiles())
    if (to_upper(p.name) == to_upper(name)) return p;
  return std::nullopt;
}

std::string installation_net_name(const std::string& name) { return name + "-net"; }
std::string installation_boot_net_name(const std::string& name) { return name + "-boot-net"; }
std::string installation_bootstrap_name(const std::string& name) { return name + "-bootstrap"; }

// Rewrites base64 into its URL-safe alphabet and drops the padding. For example, 32 bytes encode
// to 44 characters ending in one '=', which leaves 43.
std::string token_urlsafe(size_t bytes) {
  std::string text = base64_encode(random_bytes(bytes));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Each call draws a fresh client secret, so two calls never share the same one.
Json iam_settings(const std::string& admin_password) {
  return Json{{"default_client_uuid", DEFAULT_CLIENT_UUID},
              {"default_client_id", DEFAULT_CLIENT_ID},
              {"default_client_secret", token_urlsafe(32)},
              {"admin_password", admin_password}};
}

}  // namespace zandrel::bootstrap
