/*
 * Streams a file from disk as the body of one HTTP request on a libcurl handle kept for the whole
 * invocation, and returns the status, headers and body of the answer. The file is opened and
 * measured first, then the handle is reset and given callbacks that share one UploadState: reads
 * come from the file and answer bytes and header lines go into the returned response. After the
 * transfer a failed file read is reported before any libcurl error, and an error status is
 * returned rather than thrown.
 */
#include "clients/http_upload.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "utils/errors.hpp"
#include "clients/curl_api.hpp"
#include "clients/http.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

// Bigger pieces than libcurl's default make fast local peers faster; the
// memory held stays small.
constexpr long kUploadBufferSize = 512 * 1024;

// Reached by every callback through its userdata pointer; `file` is borrowed from upload_file and
// `resp` points at its local response, and both outlive easy_perform.
struct UploadState {
  std::FILE* file = nullptr;
  bool read_failed = false;
  HttpResponse* resp = nullptr;
};

// fread returns 0 at end of file, which ends the body; 0 together with a stream error aborts the
// transfer and sets `read_failed`, so the caller reports a file error instead of a transport one.
size_t read_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<UploadState*>(userdata);
  size_t n = std::fread(buffer, 1, size * nitems, s->file);
  if (n == 0 && std::ferror(s->file)) {
    s->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

// libcurl calls this when it has to send the body again; a failed seek makes that resend fail.
int seek_cb(void* userdata, curl_off_t offset, int origin) {
  auto* s = static_cast<UploadState*>(userdata);
  return fseeko(s->file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// The whole answer is kept in memory; returning less than size * nmemb would make libcurl abort
// the transfer.
size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<UploadState*>(userdata);
  s->resp->body.append(ptr, size * nmemb);
  return size * nmemb;
}

// Each line passes through add_response_header_line, so the status line of a later response clears
// earlier headers and only the final response's headers remain.
size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* s = static_cast<UploadState*>(userdata);
  size_t n = size * nitems;
  add_response_header_line(std::string(buffer, n), s->resp->headers);
  return n;
}

// One handle for all uploads of the invocation keeps the connection open
// between files.
CURL* upload_handle() {
  // Created on the first call and cleaned up at exit; when easy_init gives null, every call throws
  // below.
  static std::unique_ptr<CURL, void (*)(CURL*)> h(curl_api().easy_init(), [](CURL* c) { curl_api().easy_cleanup(c); });
  if (!h) throw ZandrelException("cannot initialise the HTTP client");
  return h.get();
}

}  // namespace

HttpResponse upload_file(const HttpUploadRequest& req) {
  const auto& api = curl_api();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(req.file.c_str(), "rb"), std::fclose);
  if (!file) {
    // errno is saved at once, before any other call can overwrite it; the message reads "[Errno N]
    // <system text>: '<path>'".
    int err = errno;
    std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + req.file.string() + "'";
    if (err == ENOENT) throw FileNotFoundError(msg);
    throw ValueError(msg);
  }
  if (fseeko(file.get(), 0, SEEK_END) != 0) throw ValueError("cannot read " + req.file.string());
  // Seeking to the end gives the size in bytes; the rewind puts the first read_cb back at byte 0.
  off_t size = ftello(file.get());
  std::rewind(file.get());

  CURL* h = upload_handle();
  // The reset drops options left by the previous upload (custom method, header list) while the
  // open connection stays in the handle.
  api.easy_reset(h);
  HttpResponse resp;
  UploadState state{file.get(), false, &resp};
  api.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_UPLOAD, 1L);
  if (req.method != "PUT") api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A known size lets libcurl send Content-Length instead of a chunked body.
  api.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  api.easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
  api.easy_setopt(h, CURLOPT_READDATA, &state);
  api.easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_cb);
  api.easy_setopt(h, CURLOPT_SEEKDATA, &state);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &state);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &state);
  api.easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  // The read time-out becomes libcurl's low-speed check: under 1 byte/s for N whole seconds
  // aborts, N rounded up and at least 1 (120000 ms gives 120, 1500 gives 2, 1 gives 1); 0 or less
  // sets no pause limit.
  if (req.read_timeout_ms > 0) {
    api.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (req.read_timeout_ms + 999) / 1000));
  }
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) api.easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = api.slist_append(headers, (k + ": " + v).c_str());
  if (headers) api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Filled with libcurl's detailed message on failure; when it stays empty, the generic text for
  // the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  log::debug("HTTP request: " + req.method + " " + req.url + " file: " + req.file.string() + " (" +
             std::to_string(size) + " bytes)");
  CURLcode rc = api.easy_perform(h);
  if (headers) api.slist_free_all(headers);
  // Read even after a failure: a status of 0 means no response arrived, which decides below
  // whether the error carries status and body.
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  char* eff = nullptr;
  api.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  if (state.read_failed) throw ValueError("cannot read " + req.file.string() + ": " + std::strerror(errno));
  if (rc != CURLE_OK) {
    std::string msg = *errbuf ? errbuf : api.easy_strerror(rc);
    log::debug("HTTP failure: " + req.method + " " + req.url + ": " + msg);
    if (resp.status != 0) throw TransportError(msg, resp.status, resp.body);
    throw TransportError(msg);
  }
  log::debug("HTTP response: " + req.method + " " + req.url + " -> " + std::to_string(resp.status));
  return resp;
}

}  // namespace zandrel
