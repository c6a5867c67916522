/*
 * Keeps access and refresh tokens in a JSON cache file keyed by realm, user and scope, and obtains
 * them from the identity service's token endpoint. Cache entries may record the endpoint, realm
 * and user they were written for, and reads and clears for an origin skip entries that cannot be
 * shown to belong to it. CoreIamAuthenticator starts from given or cached tokens and builds the
 * token URL and the password-grant form. authenticate then asks for tokens by refresh or by
 * password, retries once with a one-time code when the service asks for one, and logs in again
 * after an expired refresh token. New tokens are saved back to the cache.
 */
#include "clients/iam_auth.hpp"
#include "clients/http_errors.hpp"

#include <filesystem>

#include "utils/errors.hpp"
#include "settings/config.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/safe_text.hpp"
#include "utils/text.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

// ------------------------------------------------------------------ cache

namespace {

// The cache file is written readable and writable by its owner only.
constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The cache as an object; anything unreadable counts as empty.
Json read_cache(const fs::path& file) {
  std::error_code ec;
  // A missing, damaged or non-object file gives an empty object, so the next save overwrites it
  // instead of failing.
  if (!fs::exists(file, ec)) return Json::object();
  try {
    Json j = parse_json(read_text_file(file, MAX_SETTINGS_FILE_BYTES), "the token cache");
    if (j.is_object()) return j;
  } catch (const std::exception& e) {
    log::debug("token cache " + file.string() + " is unreadable, starting afresh: " + e.what());
  }
  return Json::object();
}

void write_cache(const fs::path& file, const Json& data) {
  atomic_write_file(file, data.dump(2) + "\n", kOwnerOnly);
}

// An empty token is stored as JSON null.
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool same_endpoint(const std::string& a, const std::string& b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

// Whether the entry under the key of (username, realm, scope) was written
// for `origin` (see TokenCache).
bool entry_belongs(const Json& entry, const std::string& username, const std::string& realm, const std::string& scope,
                   const TokenOrigin& origin) {
  // Entries saved with an endpoint also hold realm and user; a missing realm or user field
  // matches, while one present with another value does not.
  if (auto e = entry.find("endpoint"); e != entry.end() && e->is_string()) {
    // The realm and user are kept too: the same key on the same endpoint
    // may still be another realm's login.
    auto same = [&](const char* key, const std::string& want) {
      auto f = entry.find(key);
      return f == entry.end() || (f->is_string() && f->get<std::string>() == want);
    };
    return same_endpoint(e->get<std::string>(), origin.endpoint) && same("realm", realm) && same("user", username);
  }
  // Entries without an endpoint are attributed through the configured logins. The key is joined
  // with "_", so realm "a_b" with user "c" and realm "a" with user "b_c" share one key; two such
  // logins make the entry unattributable. Otherwise the single owner must be this realm and user
  // at the same endpoint.
  const std::string key = TokenCache::key(username, realm, scope);
  const ConfiguredLogin* owner = nullptr;
  for (const auto& c : origin.configured) {
    if (TokenCache::key(c.identity, c.realm, scope) != key) continue;
    if (owner && (owner->realm != c.realm || owner->identity != c.identity)) return false;  // a colliding key
    owner = &c;
  }
  return owner && owner->realm == realm && owner->identity == username &&
         same_endpoint(owner->endpoint, origin.endpoint);
}

}  // namespace

// An empty directory means the configuration directory.
TokenCache::TokenCache(std::string cache_dir) : dir_(cache_dir.empty() ? config_dir() : std::move(cache_dir)) {}

std::string TokenCache::path() const { return (fs::path(dir_) / TOKEN_CACHE_FILE).string(); }

std::string TokenCache::key(const std::string& username, const std::string& realm, const std::string& scope) {
  // Realm "r", user "u" and scope "project:7" give "r_u_project:7"; the empty scope gives "r_u_".
  return realm + "_" + username + "_" + scope;
}

std::optional<CachedTokens> TokenCache::load_tokens(const std::string& username, const std::string& realm,
                                                    const std::string& scope, const TokenOrigin* origin) const {
  // Every failure gives nullopt after a debug log, so a bad cache only means no cached tokens.
  try {
    std::error_code ec;
    if (!fs::exists(path(), ec)) return std::nullopt;
    Json data = parse_json(read_text_file(path(), MAX_SETTINGS_FILE_BYTES), "the token cache");
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key(username, realm, scope));
    if (it == data.end() || !it->is_object()) return std::nullopt;
    // Without an origin no ownership check is made.
    if (origin && !entry_belongs(*it, username, realm, scope, *origin)) {
      log::debug("cached tokens under " + it.key() + " are for another endpoint; not used");
      return std::nullopt;
    }
    CachedTokens t;
    // Fields that are missing or not strings stay unset.
    if (auto a = it->find("access_token"); a != it->end() && a->is_string()) t.access_token = a->get<std::string>();
    if (auto r = it->find("refresh_token"); r != it->end() && r->is_string()) t.refresh_token = r->get<std::string>();
    // A token that could not go into a header is damage, not a token.
    if (has_control_char(t.access_token.value_or("")) || has_control_char(t.refresh_token.value_or(""))) return std::nullopt;
    return t;
  } catch (const std::exception& e) {
    log::debug(std::string("token cache not used: ") + e.what());
    return std::nullopt;
  }
}

void TokenCache::save_tokens(const std::string& username, const std::string& realm, const std::string& scope,
                             const std::string& access_token, const std::string& refresh_token,
                             const std::string& endpoint) const {
  // Read, change and rewrite the whole file; errors are only logged, so a failing cache never
  // fails a login.
  try {
    fs::create_directories(dir_);
    Json data = read_cache(path());
    Json entry{{"access_token", text_or_null(access_token)}, {"refresh_token", text_or_null(refresh_token)}};
    // Entries without an endpoint can later be recognised only through the configured logins.
    if (!endpoint.empty()) {
      entry["endpoint"] = endpoint;
      entry["realm"] = realm;
      entry["user"] = username;
    }
    data[key(username, realm, scope)] = std::move(entry);
    write_cache(path(), data);
  } catch (const std::exception& e) {
    log::debug(std::string("tokens not cached: ") + e.what());
  }
}

void TokenCache::clear_tokens(const std::string& username, const std::string& realm, const std::string& scope,
                              const TokenOrigin* origin) const {
  try {
    std::error_code ec;
    if (!fs::exists(path(), ec)) return;
    Json data = read_cache(path());
    auto k = key(username, realm, scope);
    if (!data.contains(k)) return;
    // An entry that belongs to another origin is left in place; removing the last entry deletes
    // the file.
    if (origin && data[k].is_object() && !entry_belongs(data[k], username, realm, scope, *origin)) return;
    data.erase(k);
    if (data.empty()) fs::remove(path());
    else write_cache(path(), data);
  } catch (const std::exception& e) {
    log::debug(std::string("token cache not cleared: ") + e.what());
  }
}

std::string empty_scope() { return ""; }
// project_scope("42") gives "project:42".
std::string project_scope(const std::string& project_id) { return "project:" + project_id; }

// ------------------------------------------------------------------ authenticator

namespace {

// nullopt and "" both count as empty.
bool empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Tokens travel in a header: a line break would add headers of its own.
void check_token(const std::string& token, const std::string& what) {
  if (has_control_char(token)) throw ValueError(what + " contains a line break or another control character");
}

// A lifetime as the form sends it, in the kind it was given: an integer as
// "900", a decimal number as "900.0". A missing or zero value takes the
// default.
Json lifetime(const Json& value, long fallback) {
  // A non-number (such as null) or zero gives the fallback in decimal; 900 is sent as "900" and a
  // float goes through float_repr.
  if (!value.is_number() || value.get<double>() == 0) return std::to_string(fallback);
  if (value.is_number_float()) return float_repr(value.get<double>());
  return value.dump();
}

// The JSON error body of a refused token request, or an empty object.
Json error_body(const HttpStatusError& e) {
  // A body that is not JSON, or not an object, gives an empty object, so field_text finds ""
  // everywhere.
  try {
    Json j = parse_json(e.body(), "the answer");
    if (j.is_object()) return j;
  } catch (const ValueError&) {
    // Not JSON: no details to read.
  }
  return Json::object();
}

std::string field_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-string field gives "".
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CoreIamAuthenticator::CoreIamAuthenticator(std::string base_url, IamAuthParams p)
    : base_url_(std::move(base_url)),
      http_(p.http_client ? p.http_client : std::make_shared<HttpClient>()),
      realm_(p.realm),
      otp_prompt_(p.otp_prompt),
      password_prompt_(p.password_prompt),
      cache_(p.cache_dir.value_or("")),
      origin_{base_url_, p.configured_logins} {
  // The username wins over the login; with neither the identity is "" and no password login is
  // possible.
  identity_ = !empty(p.username) ? *p.username : (!empty(p.login) ? *p.login : "");
  cache_scope_ = p.scope.value_or("");
  access_token_ = p.access_token.value_or("");
  refresh_token_ = p.refresh_token.value_or("");
  check_token(access_token_, "The access token");
  check_token(refresh_token_, "The refresh token");

  // 1. Cached tokens, unless tokens were given.
  if (cacheable() && access_token_.empty() && refresh_token_.empty()) {
    // Cached tokens are read only when none were given; the origin makes entries of other
    // endpoints or logins be ignored.
    if (auto cached = cache_.load_tokens(identity_, *realm_, cache_scope_, &origin_)) {
      access_token_ = cached->access_token.value_or("");
      refresh_token_ = cached->refresh_token.value_or("");
    }
  }
  // 2. Something to authenticate with.
  bool can_log_in = !identity_.empty() && (!empty(p.password) || password_prompt_);
  if (access_token_.empty() && refresh_token_.empty() && !can_log_in)
    throw ValueError(
        "Insufficient authentication credentials. Provide 'access_token', 'refresh_token', or both 'username' and "
        "'password'.");
  // 3. Token URL, lifetimes and the password-grant form.
  std::string base = base_url_;
  token_url_ = base + (base.empty() || base.back() != '/' ? "/" : "") + "v1/iam/clients/" + DEFAULT_CLIENT_UUID +
               "/actions/get_token/invoke";
  password_form_ = Json::object();
  password_form_["password"] = p.password ? Json(*p.password) : Json(nullptr);
  password_form_["scope"] = p.scope.value_or("");
  password_form_["ttl"] = lifetime(p.ttl, DEFAULT_TTL);
  password_form_["refresh_ttl"] = lifetime(p.refresh_ttl, DEFAULT_REFRESH_TTL);
  // A login selects the login-password grant; otherwise the form carries the username and the
  // password grant.
  if (!empty(p.login)) {
    password_form_["login"] = *p.login;
    password_form_["grant_type"] = GRANT_TYPE_LOGIN_PASSWORD;
  } else {
    password_form_["username"] = p.username ? Json(*p.username) : Json(nullptr);
    password_form_["grant_type"] = GRANT_TYPE_PASSWORD;
  }
}

Json CoreIamAuthenticator::do_authenticate(const std::optional<std::string>& otp_code) {
  HttpOptions opts;
  opts.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  opts.carries_credentials = true;
  if (otp_code) opts.headers.emplace_back("X-OTP", *otp_code);
  // A refresh token, when present, is used instead of the password; a prompted password is stored
  // in the form, so later requests reuse it without asking again.
  if (!refresh_token_.empty()) {
    opts.form = Json{{"grant_type", GRANT_TYPE_REFRESH_TOKEN}, {"refresh_token", refresh_token_}};
  } else {
    const Json& pw = password_form_["password"];
    if ((pw.is_null() || pw.get<std::string>().empty()) && password_prompt_) password_form_["password"] = (*password_prompt_)();
    opts.form = password_form_;
  }
  // Marked credential-carrying (no cross-origin redirect) and state-neutral, so it is sent in a
  // dry run too; statuses of 400 and above throw the typed errors.
  opts.changes_nothing = true;
  HttpResponse resp = http_->post(token_url_, opts);
  try {
    Json answer = parse_json(resp.body, "the answer");
    if (answer.is_object()) return answer;
  } catch (const ValueError&) {
    // Refused below, naming the request.
  }
  throw ValueError("The identity service gave an answer that is not a JSON object (POST " + token_url_ + ")");
}

void CoreIamAuthenticator::clear_cache() const {
  if (cacheable()) cache_.clear_tokens(identity_, *realm_, cache_scope_, &origin_);
}

void CoreIamAuthenticator::authenticate() {
  // One token request, with a second one carrying X-OTP when the service
  // demands a one-time code.
  auto request = [this]() -> Json {
    // A 401 with error "invalid_client" whose description contains "otp" in any case, and a prompt
    // present, leads to one more request with the code. Any other 401 clears this login's cache
    // entry first; a 401 from the retry leaves without clearing.
    try {
      return do_authenticate();
    } catch (const HttpUnauthorized& e) {
      Json err = error_body(e);
      if (field_text(err, "error") == "invalid_client" &&
          to_lower(field_text(err, "error_description")).find("otp") != std::string::npos && otp_prompt_) {
        std::string code = otp_prompt_();
        return do_authenticate(code);
      }
      clear_cache();
      throw;
    }
  };
  Json answer;
  try {
    answer = request();
  } catch (const HttpBadRequest& e) {
    // Only a 400 "invalid_grant" mentioning "expire" with a cacheable login is handled: the entry
    // and refresh token are dropped and the request repeats with the password form.
    Json err = error_body(e);
    bool expired = field_text(err, "error") == "invalid_grant" &&
                   to_lower(field_text(err, "error_description")).find("expire") != std::string::npos;
    if (!expired || !cacheable()) throw;
    // The refresh token has run out: log in with the password again.
    clear_cache();
    refresh_token_.clear();
    answer = request();
  }
  // Without a token every later request would go out with an empty
  // "Bearer": say so now instead.
  if (field_text(answer, "access_token").empty())
    throw ValueError("The identity service answered without an access token (POST " + hide_url_passwords(token_url_) +
                     ")");
  access_token_ = field_text(answer, "access_token");
  // An answer without a refresh token leaves it empty, so the next authenticate uses the password
  // form.
  refresh_token_ = field_text(answer, "refresh_token");
  check_token(access_token_, "The access token from the identity service");
  check_token(refresh_token_, "The refresh token from the identity service");
  // Saved with the base URL as endpoint, which binds the entry to this service, realm and user.
  if (cacheable()) cache_.save_tokens(identity_, *realm_, cache_scope_, access_token_, refresh_token_, base_url_);
}

HttpHeaders CoreIamAuthenticator::get_auth_header() {
  // Authentication happens only when there is no access token; a given or cached one is sent as it
  // is.
  if (access_token_.empty()) authenticate();
  return {{"Authorization", "Bearer " + access_token_}};
}

}  // namespace zandrel
