// Uploads of whole files (PUT and the like) that stream the file from disk
// in small pieces, so memory stays bounded whatever the file's size.
#pragma once
#include <filesystem>
#include <string>

#include "clients/http.hpp"
#include "clients/http_errors.hpp"

namespace zandrel {

struct HttpUploadRequest {
  std::string method = "PUT";
  std::string url;
  HttpHeaders headers;
  std::filesystem::path file;
  long connect_timeout_ms = 5000;
  // Longest pause without any progress before giving up.
  long read_timeout_ms = 120000;
};

// Sends the file as the request body through the one HTTP transfer path
// (its read time-out, header checks and verbose log). Statuses are
// returned, not thrown; transport failures and unreadable files throw
// TransportError / FileNotFoundError. The response body is kept.
HttpResponse upload_file(const HttpUploadRequest& req);

}  // namespace zandrel
