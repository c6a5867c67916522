/*
 * Decides whether a repository's layout is plain enough to read without the git tool, then reads
 * HEAD and tags from it. find_repository walks up from the canonical start folder to the nearest
 * .git, follows a .git file and a commondir, and answers nothing whenever ownership, environment,
 * config or extra history files could make git see things differently. RefStore loads packed-refs
 * once into packed_ in its constructor. head and tags read loose files on each call, and a loose
 * ref wins over its packed copy.
 */
#include "git/git_refs.hpp"

#include "git/git_pack.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

// The process environment, scanned by environment_steers_git.
extern char** environ;

namespace zandrel::git {

namespace fs = std::filesystem;

namespace {

// Refs, HEAD and the like are a line of text.
constexpr std::size_t kRefFile = 4096;

bool present(const fs::path& p) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as present.
  return lstat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Git rejects files and folders of other users (unless allowed by a
// setting); such repositories are left to it.
bool owned(const fs::path& p) {
  struct stat st {};
  // Compared with the effective user id; lstat makes a link's own owner count.
  return lstat(p.c_str(), &st) == 0 && st.st_uid == geteuid();
}

// A ref name git accepts, checked more strictly than git does: doubtful
// names are left to git.
bool plain_ref_name(std::string_view name) {
  // Rejects names such as refs/x/, refs/x., a..b, a@{b and refs//x.
  if (name.empty() || name.back() == '/' || name.back() == '.' || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos || name.find("//") != std::string_view::npos)
    return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7f || std::string_view("~^:?*[\\").find(ch) != std::string_view::npos) return false;
  }
  // Each slash-separated part is checked; the last ends at name.size(), after which start passes
  // the end. refs/tags/.x and refs/heads/a.lock/b fail here.
  for (std::size_t start = 0; start <= name.size();) {
    const auto slash = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, slash - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock") || part == "@") return false;
    start = slash + 1;
  }
  return true;
}

// The id of a loose ref file: 40 hex digits and a newline.
ObjectId loose_ref_id(std::string_view text) {
  // Only an exact 41-byte text loses its newline; any other text reaches parse_object_id
  // unchanged.
  if (text.size() == 41 && text.back() == '\n') text.remove_suffix(1);
  const auto id = parse_object_id(text);
  if (!id) throw GitFormatError("unexpected ref contents");
  return *id;
}

// Variables that only touch transport, identities, editors, tracing or
// pathspecs; any other GIT_* variable may move the repository or change
// what git reads, and leaves the question to git.
bool environment_steers_git() {
  static constexpr std::string_view kHarmlessPrefixes[] = {
      "GIT_SSL_",   "GIT_HTTP_",  "GIT_CURL_", "GIT_PROXY_", "GIT_SSH",   "GIT_AUTHOR_", "GIT_COMMITTER_",
      "GIT_TRACE",  "GIT_MERGE_", "GIT_DIFF_", "GIT_EDITOR", "GIT_PAGER", "GIT_ASKPASS", "GIT_TERMINAL_PROMPT",
      "GIT_CONFIG_NOSYSTEM", "GIT_SEQUENCE_EDITOR", "GIT_EXTERNAL_DIFF", "GIT_FLUSH", "GIT_PROGRESS_DELAY",
      "GIT_REDACT_COOKIES", "GIT_ALLOW_PROTOCOL", "GIT_PROTOCOL_FROM_USER", "GIT_OPTIONAL_LOCKS",
      "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"};
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    // Matching is by prefix, so GIT_SSH also covers GIT_SSH_COMMAND; a variable with no '=' is
    // taken whole.
    if (!var.starts_with("GIT_")) continue;
    const auto name = var.substr(0, var.find('='));
    if (std::none_of(std::begin(kHarmlessPrefixes), std::end(kHarmlessPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); }))
      return true;
  }
  return false;
}

// Settings that change what this reader would answer: includes (which may
// bring any of them), excluded decorations, and in the repository's own
// file a newer format or any extension (other hashes, other ref storage,
// partial clones).
bool config_steers_git(const fs::path& file, bool repository_config) {
  // Links are followed; a file above 1 MiB throws from read_small_file instead of answering.
  auto text = read_small_file(file, 1 << 20, /*follow_links=*/true);
  if (!text) return false;
  // The lowercased text is searched as plain substrings, so a match inside a comment or value also
  // counts and defers to git.
  std::transform(text->begin(), text->end(), text->begin(), [](unsigned char c) { return std::tolower(c); });
  if (text->find("include") != std::string::npos || text->find("excludedecoration") != std::string::npos)
    return true;
  if (!repository_config) return false;
  if (text->find("extensions") != std::string::npos) return true;
  for (auto pos = text->find("repositoryformatversion"); pos != std::string::npos;
       pos = text->find("repositoryformatversion", pos + 1)) {
    auto eq = text->find_first_not_of(" \t", pos + 23);
    if (eq == std::string::npos || (*text)[eq] != '=') return true;
    auto value = text->find_first_not_of(" \t", eq + 1);
    auto end = text->find_first_of(" \t\r\n#;", value);
    if (value == std::string::npos) return true;
    const std::string v = text->substr(value, end == std::string::npos ? std::string::npos : end - value);
    if (v != "0" && v != "1") return true;
  }
  return false;
}

bool any_config_steers_git(const fs::path& common_dir) {
  // Repository config, then the user's files, then the system file; the first that steers ends the
  // search.
  if (config_steers_git(common_dir / "config", true)) return true;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (home && *home && config_steers_git(fs::path(home) / ".gitconfig", false)) return true;
  // A non-empty XDG_CONFIG_HOME replaces ~/.config as the user's git config folder.
  if (xdg && *xdg) {
    if (config_steers_git(fs::path(xdg) / "git" / "config", false)) return true;
  } else if (home && *home && config_steers_git(fs::path(home) / ".config" / "git" / "config", false)) {
    return true;
  }
  return config_steers_git("/etc/gitconfig", false);
}

// The git folder named by a `.git` file, as git reads it.
std::optional<fs::path> gitfile_target(const fs::path& gitfile) {
  auto text = read_small_file(gitfile, kRefFile);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // The path follows the 8-byte prefix; a relative one is taken from the folder holding the .git
  // file.
  fs::path target = text->substr(8);
  if (target.empty()) return std::nullopt;
  return target.is_absolute() ? target : gitfile.parent_path() / target;
}

// A git folder git would take: a valid HEAD, objects and refs.
std::optional<RepoDirs> git_dirs(const fs::path& git_dir) {
  RepoDirs dirs{git_dir, git_dir};
  // A linked worktree names its shared folder here, relative to git_dir unless absolute; without
  // the file both fields stay git_dir.
  if (auto common = read_small_file(git_dir / "commondir", kRefFile)) {
    while (!common->empty() && std::isspace(static_cast<unsigned char>(common->back()))) common->pop_back();
    if (common->empty()) return std::nullopt;
    const fs::path c = *common;
    dirs.common_dir = c.is_absolute() ? c : git_dir / c;
  }
  const auto head = read_small_file(git_dir / "HEAD", kRefFile);
  // HEAD must begin with ref: refs/ or with a 40-digit id.
  if (!head || !(head->starts_with("ref: refs/") || parse_object_id(std::string_view(*head).substr(0, 40))))
    return std::nullopt;
  if (!is_dir(dirs.common_dir / "objects") || !is_dir(dirs.common_dir / "refs")) return std::nullopt;
  return dirs;
}

}  // namespace

std::optional<RepoDirs> find_repository(const fs::path& start) {
  if (environment_steers_git()) return std::nullopt;
  std::error_code ec;
  // canonical resolves links, so the walk climbs the real path; a missing start gives nothing.
  fs::path dir = fs::canonical(start, ec);
  if (ec) return std::nullopt;
  std::optional<RepoDirs> found;
  while (!found) {
    const fs::path dot_git = dir / ".git";
    struct stat st {};
    // A .git that is a symbolic link is neither folder nor file to lstat, so found stays empty and
    // nothing is returned.
    if (lstat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        found = git_dirs(dot_git);
      } else if (S_ISREG(st.st_mode)) {
        const auto target = gitfile_target(dot_git);
        if (target && owned(dot_git)) found = git_dirs(*target);
      }
      // A `.git` git would skip or reject: its own answer.
      if (!found || !owned(dir) || !owned(found->git_dir)) return std::nullopt;
      break;
    }
    // A bare repository, or the top of the tree or of a file system.
    if (present(dir / "HEAD") && is_dir(dir / "objects")) return std::nullopt;
    const fs::path parent = dir.parent_path();
    struct stat here {}, up {};
    // The walk stops at the root, where parent equals dir, or when the parent is on another
    // device.
    if (parent == dir || stat(dir.c_str(), &here) != 0 || stat(parent.c_str(), &up) != 0 || here.st_dev != up.st_dev)
      return std::nullopt;
    dir = parent;
  }
  const fs::path& common = found->common_dir;
  if (present(common / "shallow") || present(common / "info" / "grafts") ||
      present(common / "objects" / "info" / "alternates") || any_config_steers_git(common))
    return std::nullopt;
  return found;
}

RefStore::RefStore(RepoDirs dirs) : dirs_(std::move(dirs)) {
  // Replaced objects change what history git shows.
  if (present(dirs_.common_dir / "refs" / "replace")) throw GitFormatError("replace refs");
  // packed-refs is read only here; later changes to it are not seen by this RefStore.
  read_packed_refs();
}

void RefStore::read_packed_refs() {
  const auto text = read_small_file(dirs_.common_dir / "packed-refs", std::size_t(1) << 26);
  if (!text) return;
  std::string_view rest = *text;
  // Element pointers of an unordered_map survive its growth, so last stays on the ref a ^ line
  // peels.
  Packed* last = nullptr;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) throw GitFormatError("packed-refs does not end with a newline");
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.starts_with("# pack-refs with:")) {
      // The text after the 17-character header starts with a space; the appended one lets the
      // final trait match too, as in " peeled fully-peeled sorted ".
      const std::string traits = std::string(line.substr(17)) + " ";
      // Both traits promise peeled ids for every annotated tag under refs/tags/.
      peel_trusted_ = traits.find(" peeled ") != std::string::npos || traits.find(" fully-peeled ") != std::string::npos;
      continue;
    }
    if (line.starts_with("^")) {
      const auto id = parse_object_id(line.substr(1));
      // A peel line must follow a ref that has no peel yet.
      if (!last || last->peeled || !id) throw GitFormatError("unexpected peeled line in packed-refs");
      last->peeled = *id;
      continue;
    }
    const auto id = parse_object_id(line.substr(0, 40));
    const std::string_view name = line.size() > 41 ? line.substr(41) : std::string_view{};
    if (!id || line[40] != ' ' || !name.starts_with("refs/") || !plain_ref_name(name))
      throw GitFormatError("unexpected line in packed-refs");
    if (name.starts_with("refs/replace/")) throw GitFormatError("replace refs");
    const auto [it, added] = packed_.try_emplace(std::string(name), Packed{*id, std::nullopt});
    // A duplicate name throws rather than letting either copy win.
    if (!added) throw GitFormatError("duplicate packed ref");
    last = &it->second;
  }
}

std::optional<ObjectId> RefStore::resolve(const std::string& refname) {
  if (!plain_ref_name(refname)) throw GitFormatError("unusual ref name");
  // Looked up under common_dir; a loose file wins over packed-refs, and finding neither gives
  // nothing, as on an unborn branch.
  if (const auto text = read_small_file(dirs_.common_dir / refname, kRefFile)) return loose_ref_id(*text);
  const auto it = packed_.find(refname);
  if (it == packed_.end()) return std::nullopt;
  return it->second.id;
}

Head RefStore::head() {
  const auto text = read_small_file(dirs_.git_dir / "HEAD", kRefFile);
  if (!text) throw GitFormatError("no HEAD");
  Head h;
  if (text->starts_with("ref: ")) {
    std::string target = text->substr(5);
    // Only one newline is dropped; other trailing whitespace fails the name check in resolve and
    // throws.
    if (!target.empty() && target.back() == '\n') target.pop_back();
    // Only a branch; other targets (per-worktree refs and the like) are git's.
    if (!target.starts_with("refs/heads/")) throw GitFormatError("HEAD points outside refs/heads");
    // refs/heads/ is 11 characters, so refs/heads/main gives main.
    h.branch = target.substr(11);
    h.id = resolve(target);
  } else {
    h.id = loose_ref_id(*text);
  }
  return h;
}

void RefStore::add_loose_tags(const fs::path& dir, const std::string& prefix, std::vector<TagRef>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return;
    throw GitFormatError("cannot list " + dir.string());
  }
  // Closes the folder on every exit, including a throw from below.
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{d};
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Git skips hidden entries and lock files of refs being written.
    if (name.front() == '.' || name.ends_with(".lock")) continue;
    const fs::path path = dir / name;
    unsigned char type = e->d_type;
    // Where no type is reported, lstat decides, and anything neither folder nor regular file is
    // handled as a link, which throws below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) throw GitFormatError("cannot read " + path.string());
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      // The prefix grows on each descent, so refs/tags/rel/1.0 yields rel/1.0.
      add_loose_tags(path, prefix + name + "/", out);
      continue;
    }
    const auto text = type == DT_REG ? read_small_file(path, kRefFile) : std::nullopt;
    if (!text || !plain_ref_name("refs/tags/" + prefix + name)) throw GitFormatError("unusual tag " + path.string());
    // A loose tag has no peel record, so peel_known is false.
    out.push_back(TagRef{prefix + name, loose_ref_id(*text), std::nullopt, false});
  }
}

std::vector<TagRef> RefStore::tags() {
  std::vector<TagRef> tags;
  add_loose_tags(dirs_.common_dir / "refs" / "tags", "", tags);
  // A loose ref overrides its packed copy.
  std::vector<std::string_view> loose;
  // The views point into tags, which must not reallocate while they are used; packed entries
  // therefore collect apart and are appended last.
  for (const auto& t : tags) loose.emplace_back(t.name);
  std::sort(loose.begin(), loose.end());
  std::vector<TagRef> packed;
  for (const auto& [name, ref] : packed_) {
    if (!name.starts_with("refs/tags/")) continue;
    std::string short_name = name.substr(10);
    if (std::binary_search(loose.begin(), loose.end(), std::string_view(short_name))) continue;
    packed.push_back(TagRef{std::move(short_name), ref.id, ref.peeled, peel_trusted_});
  }
  tags.insert(tags.end(), std::make_move_iterator(packed.begin()), std::make_move_iterator(packed.end()));
  // Loose tags come first in directory order, then packed ones in map order; the list is not
  // sorted.
  return tags;
}

}  // namespace zandrel::git
