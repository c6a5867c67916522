// Bearer tokens from the platform's identity service, and their on-disk
// cache, so that consecutive invocations do not log in again.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clients/credentials.hpp"
#include "clients/http.hpp"

namespace zandrel {

inline constexpr const char* GRANT_TYPE_PASSWORD = "password";
inline constexpr const char* GRANT_TYPE_LOGIN_PASSWORD = "login+password";
inline constexpr const char* GRANT_TYPE_REFRESH_TOKEN = "refresh_token";
inline constexpr long DEFAULT_TTL = 14400;
inline constexpr long DEFAULT_REFRESH_TTL = 86400;
inline constexpr const char* DEFAULT_CLIENT_UUID = "default";
inline constexpr const char* TOKEN_CACHE_FILE = "zandrel_tokens.json";

// What the REST client needs from an authenticator.
class Authenticator {
public:
  virtual ~Authenticator() = default;
  // Obtains new tokens.
  virtual void authenticate() = 0;
  // The headers that authorise a request, authenticating first when needed.
  virtual HttpHeaders get_auth_header() = 0;
};

struct CachedTokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Where tokens are used: the endpoint, and the logins of the configuration
// file that may own an entry written without an endpoint.
struct TokenOrigin {
  std::string endpoint;
  std::vector<ConfiguredLogin> configured;
};

// Tokens per "{realm}_{identity}_{scope}" in ~/.zandrel/zandrel_tokens.json
// (0600, replaced atomically). A damaged file counts as empty; failures to
// write are ignored, the program then simply does not cache.
//
// Each entry also records the endpoint, realm and user its tokens came from.
// Two realms can make the same key ("a_b" + "c" and "a" + "b_c"), so with an
// origin an entry is used only for its own endpoint, realm and user; an entry
// without an endpoint (written by an older version) only when exactly one
// configured login makes its key, and that login is the one in use, on the
// endpoint in use.
class TokenCache {
public:
  explicit TokenCache(std::string cache_dir = {});
  static std::string key(const std::string& username, const std::string& realm, const std::string& scope);
  std::optional<CachedTokens> load_tokens(const std::string& username, const std::string& realm,
                                          const std::string& scope, const TokenOrigin* origin = nullptr) const;
  void save_tokens(const std::string& username, const std::string& realm, const std::string& scope,
                   const std::string& access_token, const std::string& refresh_token,
                   const std::string& endpoint = {}) const;
  // With an origin, an entry that belongs to another endpoint stays.
  void clear_tokens(const std::string& username, const std::string& realm, const std::string& scope,
                    const TokenOrigin* origin = nullptr) const;
  std::string path() const;

private:
  std::string dir_;
};

std::string empty_scope();
std::string project_scope(const std::string& project_id);

struct IamAuthParams : Credentials {
  std::shared_ptr<HttpClient> http_client;
  std::optional<std::string> cache_dir;  // default ~/.zandrel
};

class CoreIamAuthenticator : public Authenticator {
public:
  // Throws ValueError when there are no usable credentials.
  CoreIamAuthenticator(std::string base_url, IamAuthParams params = {});

  void authenticate() override;
  HttpHeaders get_auth_header() override;

  const std::string& access_token() const { return access_token_; }
  const std::string& refresh_token() const { return refresh_token_; }
  const std::string& token_url() const { return token_url_; }

private:
  Json do_authenticate(const std::optional<std::string>& otp_code = std::nullopt);
  bool cacheable() const { return !identity_.empty() && realm_ && !realm_->empty(); }
  void clear_cache() const;

  std::string base_url_;
  std::string token_url_;
  std::shared_ptr<HttpClient> http_;
  std::string identity_;      // user name, else login ("" when neither)
  std::string cache_scope_;   // scope text or ""
  std::optional<std::string> realm_;
  std::string access_token_;
  std::string refresh_token_;
  Json password_form_;
  std::function<std::string()> otp_prompt_;
  std::shared_ptr<PasswordPrompt> password_prompt_;
  TokenCache cache_;
  TokenOrigin origin_;
};

}  // namespace zandrel
