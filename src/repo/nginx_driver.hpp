// The HTTP repository driver (kind "nginx"): writes element versions into a
// repository that a web server publishes with the WebDAV methods MKCOL, PUT
// and DELETE (COPY is used when offered), and keeps the repository
// inventory file up to date so that plain GETs of the inventory and of the
// directory index pages describe the repository.
#pragma once
#include <memory>
#include <optional>
#include <utility>

#include "clients/http.hpp"
#include "output/console.hpp"
#include "repo/driver.hpp"

namespace zandrel {

class NginxRepoDriver : public AbstractRepoDriver {
public:
  using Credentials = std::pair<std::string, std::string>;

  // `url` is the repository root (the URL of its elements directory is
  // accepted too). A null logger means the current console logger.
  NginxRepoDriver(const std::string& url, std::string name = "", std::optional<Credentials> auth = std::nullopt,
                  std::shared_ptr<AbstractLogger> logger = nullptr);

  // Parameters: `url` (required), `auth` (a list of user name and
  // password), `name`.
  static std::unique_ptr<AbstractRepoDriver> from_params(const Json& params);

  std::string name() const override { return name_; }
  // The repository root, ending in "/".
  const std::string& url() const { return root_; }
  // The elements directory, ending in "/".
  std::string elements_path() const override;

  void init_repo() override;
  void delete_repo() override;
  void push(const ElementInventory& inventory, bool latest = false) override;
  void pull(const ElementInventory& inventory, const fs::path& destination) override;
  void remove(const ElementInventory& inventory) override;
  std::map<std::string, std::vector<std::string>> list() override;
  Json inventories() override;

private:
  AbstractLogger& logger() const;
  std::string element_url(const std::string& name) const;
  std::string version_url(const ElementInventory& inventory) const;
  HttpResponse send(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt,
                    HttpHeaders extra = {}, long read_timeout_ms = 30000);
  HttpHeaders auth_headers() const;
  // Creates a directory; true when it was made, false when it was there.
  bool make_dir(const std::string& url);
  void delete_path(const std::string& url);
  void put_text(const std::string& url, const std::string& text);
  void upload(const fs::path& file, const std::string& url);
  void upload_categories(const ElementInventory& inventory, const std::string& target, bool log_each);
  // 404 -> nothing.
  std::optional<std::string> get_text(const std::string& url);
  Json read_repo_inventory();
  void write_repo_inventory(const Json& document);
  // The entries of a directory index page, or nothing when it is missing.
  std::optional<std::vector<std::string>> index_entries(const std::string& url, bool dirs_only);
  [[noreturn]] void fail(const HttpResponse& resp, const std::string& url) const;

  std::string root_;
  std::string name_;
  std::optional<Credentials> auth_;
  std::shared_ptr<AbstractLogger> logger_;
};

}  // namespace zandrel
