/*
 * Drives a repository published by a web server with WebDAV methods. URLs for element and version
 * directories are built from root_, each name checked as one path component and percent-encoded.
 * Every request goes through send, which adds Basic authorization and disables redirects;
 * unexpected statuses become exceptions through fail. push creates directories with MKCOL, uploads
 * the files and the version's inventory, then rewrites the repository-wide inventory file. list
 * reads the server's directory index pages, while inventories reads that file.
 */
#include "repo/nginx_driver.hpp"
#include "utils/url.hpp"
#include "repo/http_repository.hpp"
#include "clients/http_errors.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "utils/errors.hpp"
#include "clients/http_upload.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"
#include "utils/json_read.hpp"

namespace zandrel {

namespace {

std::string base64(std::string_view text) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a NUL, hence the
  // extra byte. For "u:p" the buffer is 5 bytes and 4 characters are kept.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool ok_status(long s) { return s >= 200 && s < 300; }

}  // namespace

NginxRepoDriver::NginxRepoDriver(const std::string& url, std::string name, std::optional<Credentials> auth,
                                 std::shared_ptr<AbstractLogger> logger)
    : name_(std::move(name)), auth_(std::move(auth)), logger_(std::move(logger)) {
  std::string u = trim(url);
  // The scheme is checked without regard to case, but the URL keeps its own case.
  if (!starts_with(to_lower(u), "http://") && !starts_with(to_lower(u), "https://"))
    throw ValueError("Repository URL must begin with http:// or https://, got: '" + url + "'");
  while (!u.empty() && u.back() == '/') u.pop_back();
  // The URL of the elements directory (what a realm's repository record
  // holds) names the same repository.
  std::string suffix = std::string("/") + REPO_ELEMENTS_DIR;
  // The size test keeps a URL that is nothing but the suffix from being emptied. root_ then ends
  // in a slash.
  if (u.size() > suffix.size() && u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0)
    u.resize(u.size() - suffix.size());
  root_ = u + "/";
}

std::unique_ptr<AbstractRepoDriver> NginxRepoDriver::from_params(const Json& params) {
  std::string url, name;
  std::optional<Credentials> auth;
  // Every key is checked, and an unknown key is refused rather than ignored. A null name or auth
  // counts as absent.
  for (const auto& [k, v] : params.items()) {
    if (k == "url") {
      if (!v.is_string()) throw ValueError("'url' must be a text, got: " + v.dump());
      url = v.get<std::string>();
    } else if (k == "name") {
      if (!v.is_null() && !v.is_string()) throw ValueError("'name' must be a text, got: " + v.dump());
      if (v.is_string()) name = v.get<std::string>();
    } else if (k == "auth") {
      if (v.is_null()) continue;
      if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string())
        throw ValueError("'auth' must be a list of user name and password");
      auth = Credentials{v[0].get<std::string>(), v[1].get<std::string>()};
    } else {
      throw ValueError("Unknown parameter '" + k + "' for the nginx repository driver");
    }
  }
  if (url.empty()) throw ValueError("The nginx repository driver needs the parameter 'url'");
  // No logger is passed, so this driver logs to the console logger.
  return std::make_unique<NginxRepoDriver>(url, name, auth);
}

AbstractLogger& NginxRepoDriver::logger() const { return logger_ ? *logger_ : console_logger(); }

std::string NginxRepoDriver::elements_path() const { return root_ + REPO_ELEMENTS_DIR + "/"; }

std::string NginxRepoDriver::element_url(const std::string& name) const {
  check_path_component(name, "element name");
  // The name is checked as one path component before encoding, so the URL gains exactly one
  // directory level.
  return elements_path() + percent_encode(name) + "/";
}

std::string NginxRepoDriver::version_url(const ElementInventory& inventory) const {
  check_path_component(inventory.version(), "element version");
  return element_url(inventory.name()) + percent_encode(inventory.version()) + "/";
}

HttpHeaders NginxRepoDriver::auth_headers() const {
  HttpHeaders h;
  if (auth_) h.emplace_back("Authorization", "Basic " + base64(auth_->first + ":" + auth_->second));
  return h;
}

HttpResponse NginxRepoDriver::send(const std::string& method, const std::string& url, std::optional<std::string> body,
                                   HttpHeaders extra, long read_timeout_ms) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = auth_headers();
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  // Redirects are not followed, so a 3xx reaches the callers' status checks instead of being
  // resolved.
  req.follow_redirects = false;
  req.read_timeout_ms = read_timeout_ms;
  return http_session().perform(req);
}

void NginxRepoDriver::fail(const HttpResponse& resp, const std::string& url) const {
  std::string body = trim(resp.body);
  std::string text = body.empty() ? url : url + ": " + body;
  if (resp.status >= 400) throw_http_status_error(resp.status, text, url);
  // Statuses below 400, such as a redirect or a 200 from MKCOL, still end in an HttpStatusError.
  throw HttpStatusError(resp.status, text, url);
}

bool NginxRepoDriver::make_dir(const std::string& url) {
  auto resp = send("MKCOL", url);
  if (resp.status == 201) return true;
  // Any other status, including 200, goes to fail, which never returns.
  if (resp.status == 405) return false;  // the collection exists
  fail(resp, url);
}

void NginxRepoDriver::delete_path(const std::string& url) {
  // A recursive delete can take long, hence ten minutes. A 404 is accepted, so deleting something
  // absent does nothing.
  auto resp = send("DELETE", url, std::nullopt, {}, 600000);
  if (!ok_status(resp.status) && resp.status != 404) fail(resp, url);
}

void NginxRepoDriver::put_text(const std::string& url, const std::string& text) {
  auto resp = send("PUT", url, text, {{"Content-Type", "application/json"}});
  if (!ok_status(resp.status)) fail(resp, url);
}

void NginxRepoDriver::upload(const fs::path& file, const std::string& url) {
  HttpUploadRequest req;
  req.url = url;
  req.file = file;
  req.headers = auth_headers();
  auto resp = upload_file(req);
  if (!ok_status(resp.status)) fail(resp, url);
}

std::optional<std::string> NginxRepoDriver::get_text(const std::string& url) {
  auto resp = send("GET", url);
  if (resp.status == 404) return std::nullopt;
  if (!ok_status(resp.status)) fail(resp, url);
  return resp.body;
}

Json NginxRepoDriver::read_repo_inventory() {
  std::string url = elements_path() + INVENTORY_FILE;
  auto text = get_text(url);
  // A repository without an inventory file reads as one with no elements.
  if (!text) return Json{{"elements", Json::object()}};
  try {
    Json doc = parse_json(*text, "the repository inventory");
    // This call only checks the shape. Parse errors and shape errors are both rewrapped below with
    // the URL.
    repo_inventory_elements(doc);  // checks the shape
    return doc;
  } catch (const std::exception& e) {
    // Text or shape, the failure is named with the URL.
    throw ValueError("Invalid JSON in " + url + ": " + e.what());
  }
}

void NginxRepoDriver::write_repo_inventory(const Json& document) {
  put_text(elements_path() + INVENTORY_FILE, json_text(document, true));
}

std::optional<std::vector<std::string>> NginxRepoDriver::index_entries(const std::string& url, bool dirs_only) {
  auto page = get_text(url);
  if (!page) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& link : href_links(*page)) {
    // Only the page's own entries: no parent, no sorting links, no other sites.
    if (link.find('?') != std::string::npos || link.find("://") != std::string::npos || link.front() == '/') continue;
    bool dir = link.back() == '/';
    if (dirs_only && !dir) continue;
    // A trailing slash marks a directory; "my%20el/" becomes "my el".
    std::string entry = percent_decode(dir ? link.substr(0, link.size() - 1) : link);
    // Decoding %2F can yield a slash. Such entries, and '.' and '..', are dropped.
    if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos) continue;
    out.push_back(entry);
  }
  return out;
}

void NginxRepoDriver::init_repo() {
  std::string meta_url = root_ + REPO_META_FILE;
  auto meta = send("HEAD", meta_url);
  auto elements = send("HEAD", elements_path());
  // Both paths must be missing. A 401 on either is raised as an authorization failure, and any
  // other status, such as 200 or 403, means an existing repository.
  if (meta.status != 404 || elements.status != 404) {
    if (meta.status == 401 || elements.status == 401) fail(meta.status == 401 ? meta : elements, meta_url);
    throw RepoAlreadyExistsError("Repo " + root_ + " already initialized.");
  }
  // MKCOL answering 405 means the elements directory appeared after the HEAD check.
  if (!make_dir(elements_path())) throw RepoAlreadyExistsError("Repo " + root_ + " already initialized.");
  put_text(meta_url, json_text(RepoMetaV1{}.to_dict(), false));
  write_repo_inventory(repo_inventory_document({}));
}

void NginxRepoDriver::delete_repo() {
  auto elements = index_entries(elements_path(), true);
  // When the elements index is missing, only the meta file is deleted. Deleting the elements
  // directory also removes the inventory file inside it.
  if (elements && !elements->empty()) throw ValueError("Repo " + root_ + " is not empty.");
  if (elements) delete_path(elements_path());
  delete_path(root_ + REPO_META_FILE);
}

void NginxRepoDriver::upload_categories(const ElementInventory& inventory, const std::string& target, bool log_each) {
  for (const auto& category : ElementInventory::categories()) {
    const auto& files = inventory.paths(category);
    // Empty categories are skipped so that no empty directory is made. make_dir's result is
    // ignored because the directory may exist already.
    if (files.empty()) continue;
    std::string dir = target + category + "/";
    make_dir(dir);
    for (const auto& file : files) {
      std::string file_name = path_file_name(file);
      upload(file, dir + percent_encode(file_name));
      if (log_each) logger().info("Pushed " + file_name + " to " + target);
    }
    if (log_each) logger().info("Finished pushing " + category);
  }
}

void NginxRepoDriver::push(const ElementInventory& inventory, bool latest) {
  check_pushable(inventory);
  std::string vurl = version_url(inventory);
  for (const auto& category : ElementInventory::categories())
    for (const auto& file : inventory.paths(category)) {
      // Refuse before anything is written rather than leave half a version.
      if (access(file.c_str(), R_OK) != 0) {
        int err = errno;
        std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file + "'";
        if (err == ENOENT) throw FileNotFoundError(msg);
        throw ValueError(msg);
      }
    }
  bool update_latest = latest && is_latest_candidate(inventory.version());

  auto head = send("HEAD", vurl);
  if (head.status == 401) fail(head, vurl);
  // Anything but 404, for example 200, 403 or a 3xx, is taken as an existing version.
  if (head.status != 404)
    throw ElementAlreadyExistsError("Element " + inventory.name() + " version " + inventory.version() + " already exists.");
  // The parent directories may exist already. Only the version directory must be newly created;
  // otherwise it appeared after the HEAD check.
  make_dir(elements_path());
  make_dir(element_url(inventory.name()));
  if (!make_dir(vurl))
    throw ElementAlreadyExistsError("Element " + inventory.name() + " version " + inventory.version() + " already exists.");

  upload_categories(inventory, vurl, true);
  Json stored = inventory.to_dict_with_file_names();
  std::string stored_text = json_text(stored, false);
  put_text(vurl + INVENTORY_FILE, stored_text);

  // Read, add, write back: the repository inventory changes only after all files and the version's
  // own inventory are stored.
  Json doc = read_repo_inventory();
  repo_inventory_add(doc, inventory);
  write_repo_inventory(doc);

  if (update_latest) {
    std::string lurl = element_url(inventory.name()) + LATEST_DIR + "/";
    // The old latest directory goes first so that files of an earlier version don't stay behind. A
    // 404 here is fine.
    delete_path(lurl);
    // A server-side copy saves sending big images twice; servers that don't
    // offer COPY get the files again.
    auto copy = send("COPY", vurl, std::nullopt, {{"Destination", lurl}, {"Depth", "infinity"}, {"Overwrite", "T"}},
                     600000);
    if (!ok_status(copy.status)) {
      // Only 405, 501 and 403 lead to the upload fallback; any other failure throws.
      if (copy.status != 405 && copy.status != 501 && copy.status != 403) fail(copy, vurl);
      make_dir(lurl);
      // The files are uploaded again without per-file logging, and the stored inventory text is
      // reused.
      upload_categories(inventory, lurl, false);
      put_text(lurl + INVENTORY_FILE, stored_text);
    }
  }
}

void NginxRepoDriver::pull(const ElementInventory& inventory, const fs::path& destination) {
  std::string vurl = version_url(inventory);
  auto text = get_text(vurl + INVENTORY_FILE);
  if (!text)
    throw ValueError("No `" + inventory.name() + "` element with version `" + inventory.version() + "` found in " + root_);
  Json stored;
  try {
    stored = parse_json(*text, "the element inventory");
  } catch (const ValueError& e) {
    throw ValueError("Invalid JSON in " + vurl + INVENTORY_FILE + ": " + e.what());
  }
  ElementInventory remote = ElementInventory::from_dict(stored);
  // The remote file names, not local paths, drive the downloads below.
  remote.require_file_names();
  for (const auto& category : ElementInventory::categories()) {
    const auto& files = remote.paths(category);
    if (files.empty()) continue;
    fs::create_directories(destination / category);
    for (const auto& file : files) {
      // Streamed through a temporary file: nothing half-written is left
      // under the final name.
      HttpClient client(HttpClient::DEFAULT_CONNECT_TIMEOUT, 60.0);
      client.download(vurl + category + "/" + percent_encode(file), destination / category / file, auth_headers());
    }
  }
  // The inventory is written after every file has been downloaded.
  write_json_file(destination / INVENTORY_FILE, stored, false);
  logger().info("Pulled " + inventory.name() + " version " + inventory.version());
}

void NginxRepoDriver::remove(const ElementInventory& inventory) {
  std::string vurl = version_url(inventory);
  // A 404 for the version directory is tolerated, so the inventory entry is still removed. The
  // latest directory is left untouched.
  delete_path(vurl);
  Json doc = read_repo_inventory();
  repo_inventory_remove(doc, inventory.name(), inventory.version());
  write_repo_inventory(doc);
  logger().info("Removed " + inventory.name() + " version " + inventory.version());
}

std::map<std::string, std::vector<std::string>> NginxRepoDriver::list() {
  auto elements = index_entries(elements_path(), true);
  // Directories only, so the inventory file is not listed as an element. A missing index page
  // means the repository is not there.
  if (!elements) throw RepoNotFoundError("Repo " + root_ + " not found.");
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& name : *elements) {
    // Entries include files and the latest directory. An element without an index page gets an
    // empty list.
    auto entries = index_entries(element_url(name), false);
    std::vector<std::string> names;
    if (entries)
      for (const auto& e : *entries) names.push_back(e);
    std::sort(names.begin(), names.end());
    out[name] = std::move(names);
  }
  return out;
}

Json NginxRepoDriver::inventories() { return repo_inventory_elements(read_repo_inventory()); }

}  // namespace zandrel
