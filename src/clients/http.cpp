#include "clients/http.hpp"

#include <cstdlib>

#include "cli/exceptions.hpp"
#include "clients/curl_api.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zandrel {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  std::string lname = to_lower(name);
  for (const auto& [k, v] : headers)
    if (k == lname) return v;
  return std::nullopt;
}

HttpSession::HttpSession() : handle_(curl_api().easy_init()) {
  if (!handle_) throw ZandrelException("cannot initialise the HTTP client");
}

HttpSession::~HttpSession() { curl_api().easy_cleanup(static_cast<CURL*>(handle_)); }

std::string HttpSession::escape(const std::string& text) {
  const auto& api = curl_api();
  char* e = api.easy_escape(static_cast<CURL*>(handle_), text.c_str(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  if (e) api.free(e);
  return out;
}

namespace {

struct Transfer {
  HttpResponse* resp;
  const HttpRequest* req;
  bool aborted_by_callback = false;
};

size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  if (t->req->on_data) {
    if (!t->req->on_data(ptr, n)) {
      t->aborted_by_callback = true;
      return 0;
    }
    return n;
  }
  t->resp->body.append(ptr, n);
  return n;
}

size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string line(buffer, n);
  if (starts_with(line, "HTTP/")) {
    // A new response (after a redirect or 100-continue): forget the old headers.
    t->resp->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) t->resp->headers.emplace_back(to_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return n;
}

}  // namespace

HttpResponse HttpSession::perform(const HttpRequest& req) {
  const auto& api = curl_api();
  CURL* h = static_cast<CURL*>(handle_);
  // Reset options but keep the connection cache of the handle.
  api.easy_reset(h);
  HttpResponse resp;
  Transfer t{&resp, &req};
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  if (req.total_timeout_ms > 0) api.easy_setopt(h, CURLOPT_TIMEOUT_MS, req.total_timeout_ms);
  if (req.read_timeout_ms > 0) {
    api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (req.read_timeout_ms + 999) / 1000));
  }
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) api.easy_setopt(h, CURLOPT_CAINFO, ca);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.method == "HEAD") api.easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (req.method != "GET") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.body) {
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    api.easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = api.slist_append(headers, (k + ": " + v).c_str());
  if (req.body) headers = api.slist_append(headers, "Expect:");
  if (headers) api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  log::debug("HTTP request: " + req.method + " " + req.url + (req.body ? " body: " + *req.body : ""));
  CURLcode rc = api.easy_perform(h);
  if (headers) api.slist_free_all(headers);
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  char* eff = nullptr;
  api.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.aborted_by_callback)) {
    std::string msg = *errbuf ? errbuf : api.easy_strerror(rc);
    log::debug("HTTP failure: " + req.method + " " + req.url + ": " + msg);
    if (resp.status != 0) throw TransportError(msg, resp.status, resp.body);
    throw TransportError(msg);
  }
  log::debug("HTTP response: " + req.method + " " + req.url + " -> " + std::to_string(resp.status) +
             (req.on_data ? "" : " body: " + resp.body.substr(0, 2000)));
  return resp;
}

HttpSession& http_session() {
  static HttpSession session;
  return session;
}

}  // namespace zandrel
