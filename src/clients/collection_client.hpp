// The REST client every conversation with the platform goes through: URL
// forming for collections, resources and actions, JSON bodies, the bearer
// token of an authenticator with one re-authentication after a 401, and
// optionally encrypted bodies.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/encryptor.hpp"
#include "clients/http.hpp"
#include "clients/iam_auth.hpp"
#include "output/dry_run.hpp"
#include "utils/json.hpp"

namespace zandrel {

inline constexpr const char* ACTIONS_SEGMENT = "actions";
inline constexpr const char* INVOKE_SEGMENT = "invoke";

class CollectionBaseClient {
public:
  CollectionBaseClient(std::string base_url, std::shared_ptr<HttpClient> http_client = nullptr,
                       std::shared_ptr<Authenticator> authenticator = nullptr,
                       std::shared_ptr<Encryptor> encryptor = nullptr);

  virtual ~CollectionBaseClient() = default;

  // The requests on collections are virtual so that tests can answer them
  // from memory.
  virtual Json get(const std::string& collection, const std::string& uuid);
  // `filters`: an object of query parameters (or null).
  virtual Json filter(const std::string& collection, const Json& filters = Json::object());
  // As filter(), but the answer's text is first offered to `quick`: when it
  // takes it (returns true, and may keep the text) nothing is parsed and
  // nothing is returned.
  using TextReader = std::function<bool(std::string& text)>;
  virtual std::optional<Json> filter_or_read(const std::string& collection, const Json& filters,
                                             const TextReader& quick);
  virtual Json create(const std::string& collection, const Json& data);
  virtual Json update(const std::string& collection, const std::string& uuid, const Json& fields);
  virtual void remove(const std::string& collection, const std::string& uuid);
  // Without `invoke`: GET on the action URL, arguments as query parameters;
  // with it: POST on the invoke URL, arguments as the JSON body. Null when
  // the answer is not JSON.
  virtual Json do_action(const std::string& collection, const std::string& name, const std::string& uuid,
                         bool invoke = false, const Json& arguments = Json::object());
  virtual Json me(const std::string& client_uuid = DEFAULT_CLIENT_UUID);
  virtual Json introspect(const std::string& client_uuid = DEFAULT_CLIENT_UUID);

  std::string collection_url(const std::string& collection) const;
  std::string resource_url(const std::string& collection, const std::string& uuid) const;
  std::string action_url(const std::string& collection, const std::string& name, const std::string& uuid) const;
  std::string invoke_url(const std::string& collection, const std::string& name, const std::string& uuid) const;

  // One request with the token, the 401 retry and the encryption.
  HttpResponse request(const std::string& method, const std::string& url, HttpOptions opts = {});

  // In a dry run, requests other than GET are printed through `dry_run`
  // and answered with an empty JSON object instead of being sent; a GET
  // after such a request ends the dry run (its answer would depend on it).
  void set_dry_run(std::shared_ptr<DryRun> dry_run) { dry_run_ = std::move(dry_run); }

  const std::string& base_url() const { return base_url_; }
  HttpClient& http_client() { return *http_; }
  std::shared_ptr<HttpClient> http_client_ptr() const { return http_; }
  std::shared_ptr<Authenticator> authenticator() const { return auth_; }

private:
  HttpResponse send_once(const std::string& method, const std::string& url, const HttpOptions& opts);
  Json decode_json(const HttpResponse& resp, const std::string& method, const std::string& url) const;

  std::string base_url_;
  std::shared_ptr<DryRun> dry_run_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Authenticator> auth_;
  std::shared_ptr<Encryptor> encryptor_;
};

// Resolves `ref` against `base` as a relative reference, for the simple
// forms the program uses ("uuid", "a/b", "/abs/path", "http://...").
std::string url_join(const std::string& base, const std::string& ref);

}  // namespace zandrel
