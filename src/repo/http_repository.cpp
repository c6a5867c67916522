/*
 * Reads an element repository served over HTTP. Directory index pages list each element's
 * versions, each version folder holds an inventory.json naming its manifests and artifacts, and a
 * repository-wide inventory.json lists the elements. Every download goes through repository_fetch,
 * which turns any non-2xx answer into HttpStatusError; describe_failure shortens any failure to
 * text that the methods wrap, mostly into ManifestNotFound. get_element_inventory chains the root
 * check, the version's inventory (the newest version when none is given) and the manifest
 * download. A Repository holds only its URL, so its methods can be called in any order.
 */
#include "repo/http_repository.hpp"
#include "clients/http_errors.hpp"
#include "repo/errors.hpp"

#include <algorithm>
#include <optional>

#include "utils/errors.hpp"
#include "clients/http.hpp"
#include "utils/text.hpp"
#include "utils/version_rules.hpp"
#include "utils/yaml.hpp"
#include "utils/json_read.hpp"
#include "utils/url.hpp"

namespace zandrel {

namespace {

// One ten-second limit serves for both connecting and reading in repository_fetch.
constexpr long kTimeoutMs = 10000;
const char* const kUserAgent = "zandrel/1.0";


// Only describe_failure uses this; an unlisted code gives, for example, "418 HTTP error".
std::string reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP error";
  }
}

// The last path component without its last extension (".yaml" of
// "core.yaml"; a leading dot does not start an extension).
std::string file_stem(const std::string& path) {
  // Without a slash, the whole path is the name. Examples: "manifests/core.yaml" gives "core",
  // "core." stays "core." because a trailing dot starts no extension, and "a.b.yaml" gives "a.b".
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) return name.substr(0, dot);
  return name;
}


// "1.0/" becomes "1.0", and "//" becomes the empty string.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Index pages percent-encode names (a project version's "+" arrives as
// "%2B"); the entry is the name itself.
std::vector<std::string> entries_of(const std::vector<std::string>& links) {
  std::vector<std::string> out;
  out.reserve(links.size());
  // Slashes are stripped before decoding, so an encoded slash inside a name survives. For example,
  // "1.0%2B1/" gives "1.0+1".
  for (const auto& l : links) out.push_back(percent_decode(strip_trailing_slashes(l)));
  return out;
}

// Only the first "latest" is removed; an index listing it twice keeps the second.
void drop_first_latest(std::vector<std::string>& entries) {
  auto it = std::find(entries.begin(), entries.end(), "latest");
  if (it != entries.end()) entries.erase(it);
}

}  // namespace


// Finds quoted href values case-insensitively, so <a HREF="1.0/"> gives "1.0/". A value runs to
// the next quote mark of either kind. An empty or unterminated value is skipped, and the scan
// moves on one character. The loop stops five bytes before the end, so page[i + 5] is always in
// range.
std::vector<std::string> href_links(const std::string& page) {
  std::vector<std::string> links;
  const size_t n = page.size();
  size_t i = 0;
  while (i + 5 < n) {
    if (iequals(std::string_view(page).substr(i, 5), "href=") && (page[i + 5] == '"' || page[i + 5] == '\'')) {
      size_t j = i + 6;
      while (j < n && page[j] != '"' && page[j] != '\'') ++j;
      if (j < n && j > i + 6) {
        links.push_back(page.substr(i + 6, j - i - 6));
        // The scan resumes after the closing quote, so text inside a value is never searched for
        // another "href=".
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
  return links;
}

// Keeps each well-formed UTF-8 sequence and drops every other byte on its own, so "a\xFFb" becomes
// "ab". The leads C0, C1 and F5 to FF never start a sequence.
std::string drop_invalid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      // The bounds on the second byte refuse overlong three-byte forms (E0 followed by a byte
      // below A0) and surrogates (ED followed by a byte above 9F).
      bool ok = cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      // In the same way, F0 needs a second byte of at least 90, which refuses overlong forms, and
      // F4 one of at most 8F, which refuses code points above U+10FFFF.
      bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 0;
    }
    // After a broken lead, its continuation bytes are dropped one by one, since none of them
    // starts a sequence: "\xE2\x82A" gives "A".
    if (len == 0) {
      ++i;  // an invalid byte is dropped on its own
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

// Every download in this file goes through here. Redirects are followed, so the status checked is
// that of the final answer. Any status outside 200 to 299 throws HttpStatusError, carrying the
// status, the body and the URL.
std::string repository_fetch(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.connect_timeout_ms = kTimeoutMs;
  req.read_timeout_ms = kTimeoutMs;
  req.follow_redirects = true;
  HttpResponse resp = http_session().perform(req);
  if (resp.status < 200 || resp.status > 299) throw HttpStatusError(resp.status, resp.body, url);
  return std::move(resp.body);
}

// A status error becomes, for example, "404 Not Found". A JSON library error loses its bracketed
// "[json.exception..." prefix, so only its message remains. Any other exception gives what()
// unchanged.
std::string describe_failure(const std::exception& e) {
  if (auto* h = dynamic_cast<const HttpStatusError*>(&e))
    return std::to_string(h->status()) + " " + reason_phrase(h->status());
  std::string text = e.what();
  if (dynamic_cast<const nlohmann::json::exception*>(&e) && starts_with(text, "[json.exception.")) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text = text.substr(close + 2);
  }
  return text;
}

// ---- Repository ---------------------------------------------------------

Repository::Repository(std::string repository_url) : repository_url_(std::move(repository_url)) {}

std::string Repository::element_url(const std::string& element_name) const {
  return url_join(repository_url_, {element_name});
}

std::string Repository::element_html(const std::string& element_url) const {
  try {
    // Any failure, whether transport or status, becomes ManifestNotFound. Bytes that are not valid
    // UTF-8 are dropped before the page is scanned.
    return drop_invalid_utf8(repository_fetch(element_url));
  } catch (const std::exception& e) {
    throw ManifestNotFound("Element not found at " + element_url + ": " + describe_failure(e));
  }
}

std::string Repository::get_inventory_url(const std::string& element_url, const std::string& version) const {
  return url_join(element_url, {version, "inventory.json"});
}

std::string Repository::repository_inventory_url() const { return url_join(repository_url_, {"inventory.json"}); }

std::vector<std::string> Repository::get_versions(const std::string& element_name,
                                                  const std::optional<std::string>& html, bool skip_latest,
                                                  bool stable) const {
  std::string url = element_url(element_name);
  // A page passed in is used as is, so newest_version fetches the index only once.
  std::string page = html ? *html : element_html(url);
  auto links = href_links(page);
  // An index without any href counts as having no version folders, and the page itself goes into
  // the message.
  if (links.empty())
    throw ManifestNotFound("No version directories found for element '" + element_name + "' at " + url +
                           ", (html: " + page + ")");
  auto versions = entries_of(links);
  if (skip_latest) drop_first_latest(versions);
  if (stable)
    std::erase_if(versions, [](const std::string& v) { return !(is_version(v) && is_stable_version(v)); });
  return versions;
}

void Repository::check_repo() const {
  try {
    // The repository root must answer with a 2xx status; its body is not looked at.
    repository_fetch(repository_url_);
  } catch (const std::exception& e) {
    throw ManifestNotFound("Failed to access repository: " + repository_url_ + ": " + describe_failure(e));
  }
}

// Plain text order on purpose: a "latest" directory always wins, so a
// repository that has one is read there.
std::string Repository::newest_version(const std::string& element_name, const std::string& element_url) const {
  // This fetch is outside the try, so a missing element page keeps its own ManifestNotFound
  // message instead of being wrapped again.
  std::string page = element_html(element_url);
  try {
    auto versions = get_versions(element_name, page);
    if (versions.empty()) throw ValueError("no versions listed");
    // Versions compare as plain strings: between "1.10" and "1.9", "1.9" is returned.
    return *std::max_element(versions.begin(), versions.end());
  } catch (const std::exception& e) {
    throw ManifestNotFound("Failed to parse versions for '" + element_name + "' at " + element_url + ": " +
                           e.what());
  }
}

Repository::Resolved Repository::read_inventory(const std::string& element_name,
                                                const std::optional<std::string>& version) const {
  Resolved r;
  r.element_url = element_url(element_name);
  // An empty version string counts as no version and picks the newest.
  r.version = version && !version->empty() ? *version : newest_version(element_name, r.element_url);
  r.inventory_url = get_inventory_url(r.element_url, r.version);
  try {
    // Download failures, parse failures and a document that is not an object all become
    // ManifestNotFound naming the inventory URL.
    r.inventory = parse_json(repository_fetch(r.inventory_url), "the inventory");
    if (!r.inventory.is_object()) throw ValueError("the inventory is not a JSON object");
  } catch (const std::exception& e) {
    throw ManifestNotFound("Failed to download or parse inventory at " + r.inventory_url + ": " +
                           describe_failure(e));
  }
  return r;
}

std::string Repository::get_manifest_path_from_inventory(const Json& inventory, const std::string& manifest_name,
                                                         const std::string& inventory_url) {
  std::optional<std::string> found;
  // Only string entries of a "manifests" array are compared, by stem with the name:
  // "manifests/core.yaml" matches "core". When several match, the last one wins.
  if (inventory.is_object() && inventory.contains("manifests") && inventory["manifests"].is_array()) {
    for (const auto& m : inventory["manifests"])
      if (m.is_string() && file_stem(m.get<std::string>()) == manifest_name) found = m.get<std::string>();
  }
  if (!found)
    throw ManifestNotFound("Manifest '" + manifest_name + "' not found in inventory at " + inventory_url);
  return *found;
}

Json Repository::get_manifest_by_url(const std::string& manifest_url) const {
  Json doc;
  try {
    doc = yaml_load(repository_fetch(manifest_url));
  } catch (const std::exception& e) {
    throw ManifestNotFound("Failed to download or parse manifest at " + manifest_url + ": " + describe_failure(e));
  }
  // Both a fetch or YAML failure and a document that is not a mapping end in ManifestNotFound.
  if (!doc.is_object()) throw ManifestNotFound("Manifest at " + manifest_url + " is not a YAML mapping");
  return doc;
}

std::pair<Json, Json> Repository::get_element_inventory(const std::string& element_name,
                                                        const std::optional<std::string>& version) const {
  check_repo();
  Resolved r = read_inventory(element_name, version);
  // The manifest searched for is the one whose stem equals the element's own name. Its file is
  // read below <version>/manifests/ of the element URL. The pair holds the manifest first and the
  // inventory second.
  std::string path = get_manifest_path_from_inventory(r.inventory, element_name, r.inventory_url);
  Json manifest = get_manifest_by_url(url_join(r.element_url, {r.version, "manifests/", path}));
  return {std::move(manifest), std::move(r.inventory)};
}

Json Repository::get_manifest(const std::string& element_name, const std::optional<std::string>& version) const {
  return get_element_inventory(element_name, version).first;
}

Json Repository::openapi_spec(const std::string& element_name, const std::string& version) const {
  check_repo();
  Resolved r = read_inventory(element_name, version);
  // The manifest must be readable too: a version without one is broken.
  get_manifest_by_url(url_join(r.element_url, {r.version, "manifests/",
                                               get_manifest_path_from_inventory(r.inventory, element_name,
                                                                                r.inventory_url)}));
  // A version without an artifacts array has no spec, and the answer is an empty object rather
  // than an error.
  if (!r.inventory.contains("artifacts") || !r.inventory["artifacts"].is_array()) return Json::object();
  for (const auto& a : r.inventory["artifacts"]) {
    // The first string artifact whose name contains "openapi" is fetched; later ones are never
    // looked at.
    if (!a.is_string() || a.get<std::string>().find("openapi") == std::string::npos) continue;
    // The version actually read (the newest one when none was asked for).
    std::string url = url_join(r.element_url, {r.version, "artifacts/", a.get<std::string>()});
    Json doc;
    try {
      doc = yaml_load(repository_fetch(url));
      if (!doc.is_object()) throw ValueError("not a YAML mapping");
    } catch (const std::exception& e) {
      throw ManifestNotFound("Failed to download or parse artifact at " + url + ": " + describe_failure(e));
    }
    return doc;
  }
  return Json::object();
}

Json Repository::fetch_repository_inventory() const {
  std::string url = repository_inventory_url();
  // The download is outside the try, so a status error reaches the caller as HttpStatusError,
  // which lets get_all_elements tell a 404 apart. Only parse failures become ValueError.
  std::string body = repository_fetch(url);
  try {
    Json doc = parse_json(body, "the repository inventory");
    if (!doc.is_object()) throw ValueError("not a JSON object");
    return doc;
  } catch (const std::exception& e) {
    throw ValueError("Failed to parse repository inventory at " + url + ": " + describe_failure(e));
  }
}

std::vector<std::string> Repository::get_all_elements() const {
  Json doc;
  try {
    doc = fetch_repository_inventory();
  } catch (const HttpStatusError& e) {
    // A missing repository inventory is reported like a missing manifest; other statuses propagate
    // unchanged.
    if (e.status() == 404)
      throw ManifestNotFound("Failed to access repository: " + repository_inventory_url() + ": " +
                             describe_failure(e));
    throw;
  }
  std::vector<std::string> names;
  // Element names are the keys of "elements", sorted as plain text; without such an object, the
  // list is empty.
  if (doc.contains("elements") && doc["elements"].is_object())
    for (const auto& [k, v] : doc["elements"].items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Repository::get_element_versions(const std::string& element_name) const {
  // Gives the same listing as get_versions with skip_latest and no stable filter, read from a
  // fresh fetch of the element page.
  check_repo();
  std::string url = element_url(element_name);
  std::string page;
  try {
    page = drop_invalid_utf8(repository_fetch(url));
  } catch (const std::exception& e) {
    throw ManifestNotFound("Element '" + element_name + "' not found at " + url + ": " + describe_failure(e));
  }
  auto links = href_links(page);
  if (links.empty())
    throw ManifestNotFound("No version directories found for element '" + element_name + "' at " + url);
  auto versions = entries_of(links);
  drop_first_latest(versions);
  return versions;
}

std::vector<std::string> Repository::get_element_versions_by_inventory(const std::string& element_name) const {
  Json doc = fetch_repository_inventory();
  const Json* versions = nullptr;
  if (doc.contains("elements") && doc["elements"].is_object() && doc["elements"].contains(element_name))
    versions = &doc["elements"][element_name];
  // An element absent from the repository inventory throws.
  if (!versions)
    throw ManifestNotFound("Element '" + element_name + "' not found in inventory at " + repository_inventory_url());
  std::vector<std::string> out;
  // An element listed with a value that is not an object yields an empty list, not an error.
  if (versions->is_object())
    for (const auto& [k, v] : versions->items()) out.push_back(k);
  // Versions are sorted as plain text, like the names in get_all_elements.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zandrel
