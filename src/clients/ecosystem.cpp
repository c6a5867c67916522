/*
 * Resolves hosts for the realm views, probes whether an API answers, and builds an ecosystem
 * client. That client reuses the HTTP client and authenticator of a freshly signed-in IAM client,
 * so both requests share one authenticator.
 */
#include "clients/ecosystem.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include "clients/entities.hpp"
#include "clients/http.hpp"
#include "clients/http_errors.hpp"
#include "utils/url.hpp"
#include "utils/errors.hpp"

namespace zandrel {

std::string get_ip_from_url(const std::string& url) {
  const std::string host = url_host(url);
  if (host.empty()) throw ValueError("Invalid URL: no hostname found");
  addrinfo hints{};
  // AF_INET limits results to IPv4, so the cast to sockaddr_in below fits the first result's
  // address.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw ValueError("Failed to resolve hostname " + host + ": " + gai_strerror(rc));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

bool check_api(const std::string& url) {
  // A probe: one attempt, one second in all, and only the start of the
  // answer is read; the status alone says that the API is there.
  constexpr size_t kProbeBytes = 64 * 1024;
  HttpRequest req;
  req.url = url;
  req.connect_timeout_ms = 1000;
  req.read_timeout_ms = 1000;
  req.total_timeout_ms = 1000;
  size_t seen = 0;
  bool enough = false;
  // Returning false stops the transfer once 64 KiB have arrived. If perform then throws, `enough`
  // tells that deliberate stop apart from a real failure, so a long answer still counts as the API
  // answering.
  req.on_data = [&](const char*, size_t n) {
    seen += n;
    enough = seen >= kProbeBytes;
    return !enough;
  };
  try {
    http_session().perform(req);
    return true;
  } catch (const std::exception&) {
    return enough;
  }
}

std::shared_ptr<CollectionBaseClient> get_ecosystem_client(const AuthData& auth_data, int attempts) {
  // The scope default and the login change are made on a copy, so the caller's AuthData is left as
  // it was.
  AuthData auth = auth_data;
  if (!auth.scope || auth.scope->empty()) auth.scope = ECOSYSTEM_DEFAULT_SCOPE;
  // The login is always replaced by the username, even when a login was given.
  auth.login = auth.username;
  auto iam_client = get_user_api_client(auth);
  iam_client->http_client().set_attempts(attempts);
  iam_client->authenticator()->authenticate();
  std::string base = auth.ecosystem_endpoint && !auth.ecosystem_endpoint->empty()
                         ? *auth.ecosystem_endpoint
                         : get_base_url(auth.endpoint) + ECOSYSTEM_PATH;
  // Collections begin with "/": one slash between the two.
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = std::make_shared<CollectionBaseClient>(base, iam_client->http_client_ptr(), iam_client->authenticator());
  // The dry run is read from the caller's data, which the copy shares.
  if (auth_data.dry_run) client->set_dry_run(auth_data.dry_run);
  return client;
}

}  // namespace zandrel
