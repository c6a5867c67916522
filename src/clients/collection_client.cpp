/*
 * Builds the URLs of a collection-based REST service and sends requests to it, optionally
 * authenticated and encrypted. The URL helpers build on each other: collection_url joins base and
 * collection, resource_url adds a uuid through url_join, and action_url and invoke_url append
 * fixed segments. Every call goes through request, which handles the dry run, sets the auth
 * headers and retries once with fresh authentication after HttpUnauthorized. send_once performs
 * the exchange and, with an encryptor, encrypts the body and decrypts the answer. decode_json
 * parses answers and records in a thread-local the last request that produced JSON.
 */
#include "clients/collection_client.hpp"
#include "clients/last_answer.hpp"

#include "utils/errors.hpp"
#include "clients/collections.hpp"
#include "utils/text.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

std::string url_join(const std::string& base, const std::string& ref) {
  // A reference containing "://" is already absolute and is returned unchanged.
  if (ref.find("://") != std::string::npos) return ref;
  // Drop the base's query and fragment: a relative reference replaces them.
  std::string b = base.substr(0, base.find_first_of("?#"));
  auto scheme_end = b.find("://");
  size_t path_start = scheme_end == std::string::npos ? 0 : b.find('/', scheme_end + 3);
  if (path_start == std::string::npos) {
    path_start = b.size();
    b += "/";
  }
  if (!ref.empty() && ref[0] == '/') return b.substr(0, path_start) + ref;
  // An empty reference returns the base as given, query included.
  if (ref.empty()) return base;
  return b.substr(0, b.rfind('/') + 1) + ref;
}

CollectionBaseClient::CollectionBaseClient(std::string base_url, std::shared_ptr<HttpClient> http_client,
                                           std::shared_ptr<Authenticator> authenticator,
                                           std::shared_ptr<Encryptor> encryptor)
    : base_url_(std::move(base_url)),
      http_(http_client ? std::move(http_client) : std::make_shared<HttpClient>()),
      auth_(std::move(authenticator)),
      encryptor_(std::move(encryptor)) {}

std::string CollectionBaseClient::collection_url(const std::string& collection) const {
  // A slash is added only when neither side has one. Otherwise the two parts are simply
  // concatenated.
  bool base_slash = !base_url_.empty() && base_url_.back() == '/';
  bool coll_slash = !collection.empty() && collection.front() == '/';
  if (!base_slash && !coll_slash) return base_url_ + "/" + collection;
  return base_url_ + collection;
}

std::string CollectionBaseClient::resource_url(const std::string& collection, const std::string& uuid) const {
  return url_join(collection_url(collection), uuid);
}

std::string CollectionBaseClient::action_url(const std::string& collection, const std::string& name,
                                             const std::string& uuid) const {
  return resource_url(collection, uuid) + "/" + ACTIONS_SEGMENT + "/" + name;
}

std::string CollectionBaseClient::invoke_url(const std::string& collection, const std::string& name,
                                             const std::string& uuid) const {
  return action_url(collection, name, uuid) + "/" + INVOKE_SEGMENT;
}

HttpResponse CollectionBaseClient::send_once(const std::string& method, const std::string& url, const HttpOptions& opts) {
  // Without an encryptor, the options go to the HTTP client unchanged.
  if (!encryptor_) return http_->request(method, url, opts);
  if (opts.json && opts.form) throw ValueError("data and json are mutually exclusive");
  // The plaintext is the JSON body, else the form body, else null.
  Json body = opts.json ? *opts.json : (opts.form ? *opts.form : Json(nullptr));
  auto enc = encryptor_->encrypt(body);
  HttpOptions sent;
  sent.params = opts.params;
  for (const auto& h : opts.headers)
    if (!iequals(h.first, "Content-Type")) sent.headers.push_back(h);
  sent.headers.insert(sent.headers.end(), enc.headers.begin(), enc.headers.end());
  // Only params, the filtered headers and the encrypted data are sent. The json and form fields
  // are not copied.
  sent.data = std::move(enc.body);
  HttpResponse resp = http_->request(method, url, sent);
  std::string content_type = resp.header("content-type").value_or("");
  // The answer must carry exactly the encrypted content type. Any other answer, error pages
  // included, throws here.
  if (content_type != ENCRYPTED_JSON_CONTENT_TYPE)
    throw ValueError("Not suitable content type " + content_type + " for encrypted response");
  // A missing nonce header gives an empty string to decode.
  std::string nonce = base64_decode(resp.header(NONCE_HEADER).value_or(""));
  resp.body = encryptor_->decrypt(resp.body, nonce);
  return resp;
}

HttpResponse CollectionBaseClient::request(const std::string& method, const std::string& url, HttpOptions opts) {
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    throw ValueError("Method " + method + " is not supported");
  if (dry_run_) {
    // During a dry run, GETs are still sent. Once a write has been recorded, the next GET calls
    // stop().
    if (method == "GET") {
      if (dry_run_->acted()) dry_run_->stop();
    } else {
      std::string body;
      // The body is pretty-printed with two-space indents, and invalid UTF-8 is replaced instead
      // of throwing. Form bodies are not shown.
      if (opts.json) body = opts.json->dump(2, ' ', false, Json::error_handler_t::replace);
      dry_run_->action(describe_request(method, url_with_params(url, opts.params), opts.json ? &body : nullptr));
      HttpResponse resp;
      // Writes are only recorded and get a fake 200 answer with body "{}", so callers that decode
      // it see an empty object.
      resp.status = 200;
      resp.body = "{}";
      return resp;
    }
  }
  auto set_auth = [&](const HttpHeaders& auth) {
    for (const auto& [name, value] : auth) {
      // Headers with the same name in any case are removed first, so a refreshed token replaces
      // the old one instead of being sent twice.
      std::erase_if(opts.headers, [&](const auto& h) { return iequals(h.first, name); });
      opts.headers.emplace_back(name, value);
    }
  };
  if (auth_) set_auth(auth_->get_auth_header());
  try {
    return send_once(method, url, opts);
  } catch (const HttpUnauthorized&) {
    // Without an authenticator, the 401 reaches the caller.
    if (!auth_) throw;
  }
  // The token was refused (expired or revoked): authenticate again and
  // send the same request once more.
  auth_->authenticate();
  set_auth(auth_->get_auth_header());
  return send_once(method, url, opts);
}

namespace {
// thread_local gives each thread its own record of the last JSON answer.
thread_local std::string g_last_json_answer;
}

const std::string& last_json_answer() { return g_last_json_answer; }

Json CollectionBaseClient::decode_json(const HttpResponse& resp, const std::string& method, const std::string& url) const {
  try {
    Json j = parse_json(resp.body, "the answer");
    // Recorded only after a successful parse, so a failed answer leaves the previous record.
    g_last_json_answer = method + " " + url;
    return j;
  } catch (const ValueError& e) {
    std::string type = resp.header("content-type").value_or("no content type");
    // What the reader found wrong ("the number 1e999999 is out of range").
    std::string why = e.what();
    // Keeps only the reader's reason after the marker. 20 is the length of " is not valid JSON: ".
    if (auto p = why.find(" is not valid JSON: "); p != std::string::npos) why = why.substr(p + 20);
    throw ValueError("The answer to " + method + " " + url + " is not JSON (status " + std::to_string(resp.status) + ", " +
                     type + ", " + std::to_string(resp.body.size()) + " bytes): " + why);
  }
}

Json CollectionBaseClient::get(const std::string& collection, const std::string& uuid) {
  std::string url = resource_url(collection, uuid);
  return decode_json(request("GET", url), "GET", url);
}

Json CollectionBaseClient::filter(const std::string& collection, const Json& filters) {
  std::string url = collection_url(collection);
  HttpOptions opts;
  opts.params = filters;
  return decode_json(request("GET", url, opts), "GET", url);
}

std::optional<Json> CollectionBaseClient::filter_or_read(const std::string& collection, const Json& filters,
                                                         const TextReader& quick) {
  std::string url = collection_url(collection);
  HttpOptions opts;
  opts.params = filters;
  HttpResponse resp = request("GET", url, opts);
  // The quick reader sees the raw body first. When it returns true, nothing is parsed and the
  // result is empty.
  if (quick(resp.body)) return std::nullopt;
  return decode_json(resp, "GET", url);
}

Json CollectionBaseClient::create(const std::string& collection, const Json& data) {
  std::string url = collection_url(collection);
  HttpOptions opts;
  opts.json = data;
  return decode_json(request("POST", url, opts), "POST", url);
}

Json CollectionBaseClient::update(const std::string& collection, const std::string& uuid, const Json& fields) {
  std::string url = resource_url(collection, uuid);
  HttpOptions opts;
  opts.json = fields;
  return decode_json(request("PUT", url, opts), "PUT", url);
}

void CollectionBaseClient::remove(const std::string& collection, const std::string& uuid) {
  request("DELETE", resource_url(collection, uuid));
}

Json CollectionBaseClient::do_action(const std::string& collection, const std::string& name, const std::string& uuid,
                                     bool invoke, const Json& arguments) {
  HttpResponse resp;
  HttpOptions opts;
  if (invoke) {
    // Invoking POSTs the arguments as the JSON body, with null sent as {}. Otherwise the arguments
    // become query parameters of a GET.
    opts.json = arguments.is_null() ? Json::object() : arguments;
    resp = request("POST", invoke_url(collection, name, uuid), opts);
  } else {
    opts.params = arguments;
    resp = request("GET", action_url(collection, name, uuid), opts);
  }
  try {
    // An action answer that is not JSON gives null instead of an error, and it does not update
    // last_json_answer.
    return parse_json(resp.body, "the answer");
  } catch (const ValueError&) {
    return nullptr;
  }
}

Json CollectionBaseClient::me(const std::string& client_uuid) {
  // me and introspect are actions on the client collection for the given client uuid.
  std::string url = action_url(CLIENT_COLLECTION, "me", client_uuid);
  return decode_json(request("GET", url), "GET", url);
}

Json CollectionBaseClient::introspect(const std::string& client_uuid) {
  std::string url = action_url(CLIENT_COLLECTION, "introspect", client_uuid);
  return decode_json(request("GET", url), "GET", url);
}

}  // namespace zandrel
