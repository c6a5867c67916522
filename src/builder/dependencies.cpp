/*
 * Turns dependency entries of the configuration into records and fetches them into a dependencies
 * directory. make_dependency tries each kind of dependency_kinds in order, and a factory that
 * throws means "not this kind". The exception is DependencyEntryError, which marks an entry of a
 * recognised kind that is malformed, and it is reported at once. Local paths are copied with
 * exclusion patterns and without the build's own directories. HTTP sources are streamed in fixed
 * chunks into a pending file, and git sources are cloned. Each fetch records its result in
 * local_path_.
 */
#include "builder/dependencies.hpp"
#include "clients/http_errors.hpp"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/inventory.hpp"
#include "utils/errors.hpp"
#include "clients/http.hpp"
#include "output/table.hpp"
#include "utils/process.hpp"
#include "utils/safe_text.hpp"
#include "utils/text.hpp"
#include "utils/new_file.hpp"

namespace zandrel {

namespace {

// The source of an entry: entry[key][sub], which must be text.
std::string source_text(const Json& entry, const char* key, const char* sub) {
  // A missing key makes at throw, which is how a factory turns down an entry of another kind.
  const Json& src = entry.at(key).at(sub);
  if (!src.is_string()) throw ValueError(std::string(key) + "." + sub + " must be a text");
  return src.get<std::string>();
}

std::string dst_text(const Json& entry) {
  const Json& dst = entry.at("dst");
  if (!dst.is_string()) throw ValueError("dst must be a text");
  return dst.get<std::string>();
}

fs::path join_cfg(const fs::path& cfg_dir, const std::string& p) {
  fs::path path(p);
  // Relative paths count from the configuration's directory: "src" with cfg_dir "/proj" gives
  // "/proj/src".
  return path.is_absolute() ? path : cfg_dir / path;
}

// Folds ".", ".." and a trailing separator, so that the last component is
// the name of the thing itself.
fs::path normalised(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // lexically_normal keeps a trailing separator, so "a/b/" has an empty filename and becomes
  // "a/b". The root "/" is left as it is.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// An entry of a recognised kind that is wrong in itself: reported as it is
// instead of trying the next kind.
class DependencyEntryError : public ValueError {
public:
  using ValueError::ValueError;
};

// The value of `key` at the top of the entry or inside its source mapping
// (where users often put it); null when neither has it.
Json entry_option(const Json& entry, const char* source_key, const char* key) {
  const Json* found = nullptr;
  // A null value counts as absent, in either place.
  if (auto it = entry.find(key); it != entry.end() && !it->is_null()) found = &*it;
  const Json& source = entry.at(source_key);
  if (auto it = source.find(key); source.is_object() && it != source.end() && !it->is_null()) {
    // The same value in both places is accepted.
    if (found && *found != *it)
      throw DependencyEntryError("Dependency " + cell_text(entry) + ": '" + key + "' is given twice with different values");
    found = &*it;
  }
  return found ? *found : Json();
}

// Settings of another kind of entry are refused, never silently ignored.
void refuse_foreign(const Json& entry, const char* source_key, const char* key, const char* belongs_to) {
  const Json& source = entry.at(source_key);
  // contains is true even for a null value, so the setting is refused wherever it appears,
  // whatever it holds.
  if (entry.contains(key) || (source.is_object() && source.contains(key)))
    throw DependencyEntryError("Dependency " + cell_text(entry) + ": '" + key + "' applies only to " + belongs_to);
}

constexpr const char* kLocalPath = "a local path (path.src)";
constexpr const char* kEnvPath = "a path from the environment (path.env)";

[[noreturn]] void file_exists_error(const fs::path& p) {
  throw ValueError("[Errno 17] File exists: '" + p.string() + "'");
}

// The same directory, however it is spelled.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves symlinks in the existing part of the path, so two spellings of one
  // directory compare equal. On error the path is only made absolute and normalised.
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

bool is_within(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  // An empty result (no relative path) or one starting with ".." means outside. "/a/b/c" in "/a/b"
  // gives "c", and p equal to dir gives ".", and both count as within.
  return !rel.empty() && *rel.begin() != "..";
}

void copy_tree(const fs::path& src, const fs::path& dst, const fs::path& root,
               const std::vector<std::string>& exclude, const std::vector<fs::path>& left_out) {
  fs::create_directory(dst);
  std::vector<fs::directory_entry> entries(fs::directory_iterator(src), fs::directory_iterator{});
  // directory_entry compares by path, so entries are copied in a repeatable name order.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    // Patterns are tested against the generic path relative to the tree's root: with root
    // "/p/proj", "/p/proj/build/x.o" is tested as "build/x.o".
    std::string rel = e.path().lexically_relative(root).generic_string();
    bool skip = false;
    for (const auto& pattern : exclude) skip = skip || exclusion_matches(pattern, rel);
    if (skip) continue;
    fs::path target = dst / e.path().filename();
    if (e.is_directory()) {
      // Left-out directories are compared after resolving, so another spelling of the dependencies
      // or build directory is still skipped. This check follows the exclusion patterns.
      if (std::find(left_out.begin(), left_out.end(), resolved(e.path())) != left_out.end()) continue;
      copy_tree(e.path(), target, root, exclude, left_out);
    } else {
      // Anything that is not a directory, including a symlink to a file, is copied as a regular
      // file with its content, replacing a file of the same name.
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// A directory tree under its own name, or one file, into deps_dir. A tree
// that holds the dependencies directory or one of `build_dirs` is copied
// without them (else it would copy into itself, or the build's output into
// the image); a source inside one of them is refused.
fs::path copy_local(const fs::path& source, const fs::path& deps_dir, const std::vector<std::string>& exclude,
                    const std::vector<fs::path>& build_dirs) {
  // Absolute first: "corvane/.." must be named after the project, not ".".
  fs::path src = normalised(fs::absolute(source));
  fs::create_directories(deps_dir);
  // The copy takes the source's last component as its name: "/home/u/corvane" goes to
  // deps_dir/corvane.
  fs::path target = deps_dir / src.filename();
  std::error_code ec;
  if (fs::is_directory(src, ec)) {
    std::vector<fs::path> left_out{resolved(deps_dir)};
    for (const auto& d : build_dirs) left_out.push_back(resolved(d));
    const fs::path real_src = resolved(src);
    // A source that is itself a left-out directory, or lies inside one, is refused outright rather
    // than copied in part.
    for (const auto& dir : left_out)
      if (real_src == dir || is_within(real_src, dir))
        throw ValueError("Dependency source " + src.string() + " lies in the build's own directory " + dir.string() +
                         "; name a directory outside it");
    // For a directory, any existing entry under the target name stops the copy, even a dangling
    // symlink (checked with symlink_status). A single file overwrites its target instead.
    if (fs::exists(fs::symlink_status(target, ec))) file_exists_error(target);
    copy_tree(src, target, src, exclude, left_out);
  } else {
    if (!fs::exists(src, ec)) throw FileNotFoundError("[Errno 2] No such file or directory: '" + src.string() + "'");
    fs::copy_file(src, target, fs::copy_options::overwrite_existing);
  }
  return target;
}

}  // namespace

bool exclusion_matches(const std::string& pattern, const std::string& relative_path) {
  // Leading slashes are dropped, so "/build" and "build" both match the relative path "build".
  size_t start = pattern.find_first_not_of('/');
  std::string p = start == std::string::npos ? "" : pattern.substr(start);
  // No FNM_PATHNAME: "*" crosses "/"; no escapes, no special leading dots.
  return fnmatch(p.c_str(), relative_path.c_str(), FNM_NOESCAPE) == 0;
}

std::unique_ptr<AbstractDependency> AbstractDependency::find_dependency(const Json& entry, const fs::path& cfg_dir) {
  // The first factory that returns wins. A kind's malformed-entry error is rethrown at once; any
  // other exception moves on to the next kind.
  for (const auto& [kind, factory] : dependency_kinds()) {
    try {
      return factory(entry, cfg_dir);
    } catch (const DependencyEntryError&) {
      throw;
    } catch (const std::exception&) {
      // Not of this kind; try the next.
    }
  }
  // No kind accepted the entry; make_dependency turns this into its error.
  return nullptr;
}

const std::vector<std::pair<std::string, DependencyFactory>>& dependency_kinds() {
  // Order matters for the two path kinds: both read the "path" mapping, one requires path.src and
  // the other path.env.
  static const std::vector<std::pair<std::string, DependencyFactory>> kinds{
      {"local path", LocalPathDependency::from_config},
      {"path from the environment", LocalEnvPathDependency::from_config},
      {"HTTP download", HttpDependency::from_config},
      {"git repository", GitDependency::from_config},
  };
  return kinds;
}

std::unique_ptr<AbstractDependency> make_dependency(const Json& entry, const fs::path& cfg_dir) {
  auto dep = AbstractDependency::find_dependency(entry, cfg_dir);
  if (!dep) throw ValueError("Unable to handle dependency: " + cell_text(entry) + ". Unknown type.");
  return dep;
}

// Local path.

LocalPathDependency::LocalPathDependency(fs::path src, std::string dst, std::vector<std::string> exclude)
    : src_(std::move(src)), dst_(std::move(dst)), exclude_(std::move(exclude)) {}

std::unique_ptr<AbstractDependency> LocalPathDependency::from_config(const Json& entry, const fs::path& cfg_dir) {
  std::string src = source_text(entry, "path", "src");
  std::string dst = dst_text(entry);
  // The foreign-setting check comes after the source and dst lookups. An entry of another kind
  // therefore fails those lookups with an ordinary error and still reaches its own kind.
  refuse_foreign(entry, "path", "optional", kEnvPath);
  std::vector<std::string> exclude;
  // exclude may sit at the top of the entry or inside path. It must be a list of texts, and any
  // other shape makes the entry malformed.
  if (Json ex = entry_option(entry, "path", "exclude"); !ex.is_null()) {
    if (!ex.is_array()) throw DependencyEntryError("Dependency " + cell_text(entry) + ": 'exclude' must be a list");
    for (const auto& p : ex) {
      if (!p.is_string()) throw DependencyEntryError("Dependency " + cell_text(entry) + ": 'exclude' patterns must be texts");
      exclude.push_back(p.get<std::string>());
    }
  }
  return std::make_unique<LocalPathDependency>(join_cfg(cfg_dir, src), dst, exclude);
}

void LocalPathDependency::fetch(const fs::path& deps_dir) {
  // build_dirs_ holds whatever leave_out set; it is empty if leave_out was never called.
  local_path_ = copy_local(src_, deps_dir, exclude_, build_dirs_);
}

std::string LocalPathDependency::str() const { return "Local path -> " + src_.string(); }

// Path from the environment.

LocalEnvPathDependency::LocalEnvPathDependency(std::string env, std::string dst, bool optional, fs::path cfg_dir)
    : env_(std::move(env)), dst_(std::move(dst)), optional_(optional), cfg_dir_(std::move(cfg_dir)) {}

std::unique_ptr<AbstractDependency> LocalEnvPathDependency::from_config(const Json& entry, const fs::path& cfg_dir) {
  std::string env = source_text(entry, "path", "env");
  std::string dst = dst_text(entry);
  refuse_foreign(entry, "path", "exclude", kLocalPath);
  bool optional = false;
  if (Json opt = entry_option(entry, "path", "optional"); !opt.is_null()) {
    if (!opt.is_boolean()) throw DependencyEntryError("Dependency " + cell_text(entry) + ": 'optional' must be true or false");
    optional = opt.get<bool>();
  }
  return std::make_unique<LocalEnvPathDependency>(env, dst, optional, cfg_dir);
}

void LocalEnvPathDependency::fetch(const fs::path& deps_dir) {
  const char* value = std::getenv(env_.c_str());
  // An unset or empty variable gives no source. A relative value counts from the configuration
  // directory, as path.src does.
  fs::path source = value && *value ? join_cfg(cfg_dir_, value) : fs::path();
  std::error_code ec;
  if (source.empty() || !fs::exists(source, ec)) {
    // A missing optional source leaves local_path_ empty; the image builder warns about it and
    // skips it.
    if (optional_) return;
    throw ValueError("Environment variable " + env_ + " not found");
  }
  // Paths named by the environment are copied with no exclusion patterns.
  local_path_ = copy_local(source, deps_dir, {}, build_dirs_);
}

std::string LocalEnvPathDependency::str() const { return "Local path from env -> " + env_; }

// HTTP download.

HttpDependency::HttpDependency(std::string url, std::string dst) : url_(std::move(url)), dst_(std::move(dst)) {}

std::unique_ptr<AbstractDependency> HttpDependency::from_config(const Json& entry, const fs::path&) {
  std::string url = source_text(entry, "http", "src");
  std::string dst = dst_text(entry);
  refuse_foreign(entry, "http", "exclude", kLocalPath);
  refuse_foreign(entry, "http", "optional", kEnvPath);
  // Only the web: a file:// or other URL would read the build machine.
  std::string scheme = to_lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
    throw DependencyEntryError("Dependency URL " + hide_url_passwords(url) + " is not an http:// or https:// URL");
  return std::make_unique<HttpDependency>(url, dst);
}

void HttpDependency::fetch(const fs::path& deps_dir) {
  std::string name = url_.substr(url_.rfind('/') == std::string::npos ? 0 : url_.rfind('/') + 1);
  check_path_component(name, "file name of dependency URL " + hide_url_passwords(url_));
  fs::create_directories(deps_dir);
  fs::path target = deps_dir / name;
  // The download goes to a temporary name first: a failure halfway leaves
  // nothing under the final name.
  PendingFile part(target, {.mode = fs::perms(0644)});
  // The stream gets a duplicate descriptor, so closing it leaves the descriptor held by
  // PendingFile open.
  UniqueFd own(::dup(part.fd()));
  std::FILE* out = own ? ::fdopen(own.get(), "wb") : nullptr;
  if (!out) throw_os_error(errno, part.path());
  own.release();  // the stream closes it
  auto discard = [&] {
    if (out) std::fclose(out);
    out = nullptr;
  };

  std::vector<char> chunk;
  chunk.reserve(CHUNK_SIZE);
  bool write_failed = false;
  // status stays 0 until the headers callback runs, so any body data seen before then is treated
  // like an error page.
  long status = 0;
  std::string error_body;
  auto flush = [&] {
    if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) write_failed = true;
    chunk.clear();
  };
  HttpRequest req;
  req.url = url_;
  req.read_timeout_ms = 30000;
  req.on_headers = [&](long st, const HttpHeaders&) { status = st; };
  req.on_data = [&](const char* data, size_t n) {
    if (status < 200 || status >= 300) {
      // An error page: kept (its beginning) for the error, not written.
      if (error_body.size() < 4096) error_body.append(data, std::min(n, 4096 - error_body.size()));
      return true;
    }
    while (n > 0 && !write_failed) {
      // Data is gathered into CHUNK_SIZE pieces before writing. 100000 bytes arriving with 30000
      // buffered fill the chunk with 35536, write it, then buffer the other 64464.
      size_t take = std::min(n, CHUNK_SIZE - chunk.size());
      chunk.insert(chunk.end(), data, data + take);
      data += take;
      n -= take;
      if (chunk.size() == CHUNK_SIZE) flush();
    }
    return !write_failed;
  };
  HttpResponse resp;
  try {
    resp = http_session().perform(req);
    // The last, partial chunk is written only after the transfer returns.
    flush();
  } catch (...) {
    // The stream is closed before rethrowing, which releases the duplicate descriptor; the pending
    // file is never committed.
    discard();
    throw;
  }
  if (resp.status < 200 || resp.status >= 300) {
    discard();
    // A status of 400 or above goes through throw_http_status_error. Any other non-2xx final
    // status raises HttpStatusError directly.
    if (resp.status >= 400) throw_http_status_error(resp.status, error_body, url_);
    throw HttpStatusError(resp.status, error_body, url_);
  }
  // fclose writes out what stdio still buffers, so its failure counts like a write failure. errno
  // is saved right away.
  bool close_failed = std::fclose(out) != 0;
  int err = errno;
  out = nullptr;
  if (write_failed || close_failed) throw_os_error(err, part.path());
  // The file appears under the target name only after a 2xx response and a clean close.
  part.commit();
  local_path_ = target;
}

// Credentials inside a URL are never printed.
std::string HttpDependency::str() const { return "URL -> " + hide_url_passwords(url_); }

// Git repository.

GitDependency::GitDependency(std::string url, std::optional<std::string> branch, std::string dst)
    : url_(std::move(url)), branch_(std::move(branch)), dst_(std::move(dst)) {}

std::unique_ptr<AbstractDependency> GitDependency::from_config(const Json& entry, const fs::path&) {
  std::string url = source_text(entry, "git", "src");
  std::string dst = dst_text(entry);
  refuse_foreign(entry, "git", "exclude", kLocalPath);
  refuse_foreign(entry, "git", "optional", kEnvPath);
  std::optional<std::string> branch;
  const Json& git = entry.at("git");
  // A branch that is not a text becomes its JSON text, so a number 3 gives "3".
  if (git.contains("branch") && !git["branch"].is_null()) {
    const Json& b = git["branch"];
    branch = b.is_string() ? b.get<std::string>() : b.dump();
  }
  return std::make_unique<GitDependency>(url, branch, dst);
}

void GitDependency::fetch(const fs::path& deps_dir) {
  std::string u = url_;
  while (u.size() > 1 && u.back() == '/') u.pop_back();
  std::string name = u.substr(u.rfind('/') == std::string::npos ? 0 : u.rfind('/') + 1);
  // The ".git" suffix is cut only when something comes before it, so a name that is exactly ".git"
  // stays as it is.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".git") == 0) name.resize(name.size() - 4);
  check_path_component(name, "directory name of git repository " + hide_url_passwords(url_));
  fs::create_directories(deps_dir);
  fs::path target = deps_dir / name;
  std::vector<std::string> argv{"git", "clone"};
  if (branch_) {
    argv.push_back("--branch");
    argv.push_back(*branch_);
  }
  // "--" keeps a URL that begins with "-" from being read as an option.
  argv.push_back("--");
  argv.push_back(url_);
  argv.push_back(target.string());
  run_command(argv);
  local_path_ = target;
}

std::string GitDependency::str() const {
  return "Git repo -> git clone " + (branch_ ? "-b " + *branch_ + " " : std::string()) + hide_url_passwords(url_);
}

}  // namespace zandrel
