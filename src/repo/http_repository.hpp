// Read-only access to an element repository published by a web server with
// plain directory index pages: versions, inventories, manifests and the API
// description artifact of element versions. Every failure surfaces as
// ManifestNotFound with a message that names the URL involved, except where
// a member says otherwise.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.hpp"
#include "clients/http_errors.hpp"
#include "repo/errors.hpp"

namespace zandrel {

// The values of every href attribute of an index page, in page order.
std::vector<std::string> href_links(const std::string& page);

// Drops the bytes of `text` that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(const std::string& text);

// The body of a GET with the reader's User-Agent and time-out, redirects
// followed. A status outside 200..299 throws HttpStatusError (with the URL);
// transport failures throw TransportError.
std::string repository_fetch(const std::string& url);

// A short text for a failure of repository_fetch or of parsing what it
// returned, for use inside the reader's messages.
std::string describe_failure(const std::exception& e);

class Repository {
public:
  explicit Repository(std::string repository_url);

  const std::string& repository_url() const { return repository_url_; }

  std::string element_url(const std::string& element_name) const;
  // The element's index page; ManifestNotFound "Element not found at ...".
  std::string element_html(const std::string& element_url) const;
  std::string get_inventory_url(const std::string& element_url, const std::string& version) const;
  std::string repository_inventory_url() const;

  std::vector<std::string> get_versions(const std::string& element_name,
                                        const std::optional<std::string>& html = std::nullopt,
                                        bool skip_latest = false, bool stable = false) const;
  void check_repo() const;

  Json get_manifest(const std::string& element_name,
                    const std::optional<std::string>& version = std::nullopt) const;
  // The manifest and the element inventory of one version.
  std::pair<Json, Json> get_element_inventory(const std::string& element_name,
                                              const std::optional<std::string>& version = std::nullopt) const;
  // The API description artifact of a version, or an empty object when the
  // version publishes none.
  Json openapi_spec(const std::string& element_name, const std::string& version) const;

  static std::string get_manifest_path_from_inventory(const Json& inventory, const std::string& manifest_name,
                                                      const std::string& inventory_url);
  Json get_manifest_by_url(const std::string& manifest_url) const;

  // Sorted element names of the repository inventory. A 404 is
  // ManifestNotFound; other HTTP and transport failures pass unchanged.
  std::vector<std::string> get_all_elements() const;
  // Version names from the element's index page, in page order, without
  // the first "latest".
  std::vector<std::string> get_element_versions(const std::string& element_name) const;
  // Sorted version names of the element in the repository inventory; HTTP
  // and transport failures pass unchanged.
  std::vector<std::string> get_element_versions_by_inventory(const std::string& element_name) const;

private:
  struct Resolved {
    std::string element_url;
    std::string version;
    std::string inventory_url;
    Json inventory;
  };
  Resolved read_inventory(const std::string& element_name, const std::optional<std::string>& version) const;
  std::string newest_version(const std::string& element_name, const std::string& element_url) const;
  Json fetch_repository_inventory() const;

  std::string repository_url_;
};

}  // namespace zandrel
