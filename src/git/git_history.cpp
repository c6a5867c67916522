#include "git/git_history.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "utils/errors.hpp"
#include "git/git_objects.hpp"
#include "git/git_refs.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"

namespace zandrel {

namespace {

using git::GitFormatError;
using git::ObjectId;
using git::ObjectType;

// Ends the list after its first tagged commit, as the direct walk does.
void end_at_first_tag(HeadHistory& h) {
  for (auto& c : h.commits) std::sort(c.tags.begin(), c.tags.end());
  const auto tagged = std::find_if(h.commits.begin(), h.commits.end(), [](const auto& c) { return !c.tags.empty(); });
  if (tagged != h.commits.end()) h.commits.erase(tagged + 1, h.commits.end());
}

// Splits the next line off `text`; a missing newline is a damaged object.
std::string_view next_line(std::string_view& text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) throw GitFormatError("truncated object header");
  const auto line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return line;
}

ObjectId header_id(std::string_view line, std::string_view key) {
  const auto id = line.starts_with(key) ? git::parse_object_id(line.substr(key.size())) : std::nullopt;
  if (!id) throw GitFormatError("bad object header line");
  return *id;
}

struct ParsedCommit {
  std::vector<ObjectId> parents;
  std::int64_t time = 0;
};

// The parents and committer time of a commit written the way git writes
// them: tree, parents, author, then "committer {name} <{email}> {seconds} {zone}".
ParsedCommit parse_commit(std::string_view data) {
  ParsedCommit c;
  header_id(next_line(data), "tree ");
  std::string_view line = next_line(data);
  for (; line.starts_with("parent "); line = next_line(data)) c.parents.push_back(header_id(line, "parent "));
  if (!line.starts_with("author ")) throw GitFormatError("commit without author");
  line = next_line(data);
  const auto gt = line.rfind('>');
  if (!line.starts_with("committer ") || gt == std::string_view::npos) throw GitFormatError("commit without committer");
  const std::string_view when = line.substr(gt + 1);  // " {seconds} {+hhmm}"
  const auto sp = when.find(' ', 1);
  if (when.size() < 8 || when[0] != ' ' || sp == std::string_view::npos || sp < 2 || sp > 19 || when.size() != sp + 6 ||
      (when[sp + 1] != '+' && when[sp + 1] != '-'))
    throw GitFormatError("unusual committer date");
  for (std::size_t i = 1; i < when.size(); ++i) {
    if (i == sp || i == sp + 1) continue;
    if (when[i] < '0' || when[i] > '9') throw GitFormatError("unusual committer date");
    if (i < sp) c.time = c.time * 10 + (when[i] - '0');
  }
  return c;
}

// What an annotated tag finally points at, through tags of tags.
ObjectId peel(git::ObjectStore& objects, ObjectId id) {
  for (int depth = 0; depth < 64; ++depth) {
    const auto obj = objects.read(id);
    if (obj.type != ObjectType::Tag) throw GitFormatError("peeled object is not a tag");
    std::string_view data = obj.data;
    id = header_id(next_line(data), "object ");
    const auto type = next_line(data);
    if (type == "type tag") continue;
    if (type != "type commit" && type != "type tree" && type != "type blob") throw GitFormatError("bad tag type");
    return id;
  }
  throw GitFormatError("tag chain too long");
}

ParsedCommit read_commit(git::ObjectStore& objects, const ObjectId& id) {
  const auto obj = objects.read(id);
  if (obj.type != ObjectType::Commit) throw GitFormatError("not a commit: " + git::to_hex(id));
  return parse_commit(obj.data);
}

HeadHistory walk(const git::RepoDirs& dirs, int max_commits) {
  git::RefStore refs(dirs);
  const git::Head head = refs.head();
  // An unborn branch: git's own error.
  if (!head.id) throw GitFormatError("no commits");
  git::ObjectStore objects(dirs.common_dir / "objects");

  std::unordered_map<ObjectId, std::vector<std::string>, git::ObjectIdHash> tagged;
  for (auto& t : refs.tags()) {
    ObjectId target = t.id;
    if (t.peel_known) target = t.peeled.value_or(t.id);
    else if (objects.type_of(t.id) == ObjectType::Tag) target = peel(objects, t.id);
    tagged[target].push_back(std::move(t.name));
  }

  // Newest commit time first, ties in the order queued, as git log walks.
  struct Queued {
    std::int64_t time;
    std::uint64_t order;
    ObjectId id;
    std::vector<ObjectId> parents;
  };
  const auto after = [](const Queued& a, const Queued& b) { return a.time != b.time ? a.time < b.time : a.order > b.order; };
  std::priority_queue<Queued, std::vector<Queued>, decltype(after)> queue(after);
  std::unordered_set<ObjectId, git::ObjectIdHash> seen;
  std::uint64_t order = 0;
  const auto enqueue = [&](const ObjectId& id) {
    if (!seen.insert(id).second) return;
    auto c = read_commit(objects, id);
    queue.push(Queued{c.time, order++, id, std::move(c.parents)});
  };

  HeadHistory h;
  if (head.branch) h.branch = head.branch;
  enqueue(*head.id);
  while (!queue.empty() && int(h.commits.size()) < max_commits) {
    Queued q = queue.top();
    queue.pop();
    LoggedCommit c{git::to_hex(q.id), static_cast<std::time_t>(q.time), {}};
    if (const auto it = tagged.find(q.id); it != tagged.end()) c.tags = it->second;
    // Git reads the parents of every commit it lists, so a missing one
    // fails here as it fails there.
    for (const auto& p : q.parents) enqueue(p);
    h.commits.push_back(std::move(c));
    if (!h.commits.back().tags.empty()) break;
  }
  end_at_first_tag(h);
  return h;
}

// One line of `git log --format=%H %ct %D --decorate=full`.
LoggedCommit read_log_line(std::string_view line, std::optional<std::string>& branch) {
  LoggedCommit c;
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
    throw ZandrelException("unexpected output of git log: " + std::string(line));
  c.id = line.substr(0, sp1);
  c.time = static_cast<std::time_t>(std::stoll(std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))));
  std::string_view refs = line.substr(sp2 + 1);
  // Ref names never hold ", " (no blanks allowed), so the list splits cleanly.
  while (!refs.empty()) {
    auto comma = refs.find(", ");
    std::string_view ref = refs.substr(0, comma);
    refs = comma == std::string_view::npos ? std::string_view{} : refs.substr(comma + 2);
    if (ref.starts_with("tag: refs/tags/")) c.tags.emplace_back(ref.substr(15));
    else if (ref.starts_with("HEAD -> refs/heads/")) branch = std::string(ref.substr(19));
  }
  return c;
}

}  // namespace

std::optional<HeadHistory> read_head_history_direct(const std::filesystem::path& dir, int max_commits) {
  try {
    const auto dirs = git::find_repository(dir);
    if (!dirs) {
      log::debug("Reading the history of " + dir.string() + " with git");
      return std::nullopt;
    }
    return walk(*dirs, max_commits);
  } catch (const ZandrelException& e) {
    // Whatever stopped the direct reader, git gives its own answer.
    log::debug("Reading the history of " + dir.string() + " with git: " + e.what());
    return std::nullopt;
  }
}

HeadHistory read_head_history_with_git(const std::filesystem::path& dir, int max_commits) {
  // Annotated tags are shown on the commits they point at.
  CommandOutput out = run_command(
      std::vector<std::string>{"git", "-C", dir.string(), "log", "--no-show-signature", "--no-color",
                               "--clear-decorations", "-n", std::to_string(max_commits), "--decorate=full",
                               "--format=%H %ct %D", "HEAD", "--"},
      false, std::map<std::string, std::string>{{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}});
  if (out.exit_code != 0) {
    std::string err = trim(out.err);
    if (err.starts_with("fatal: ")) err = err.substr(7);
    // An unborn branch, in the words of several git versions ("bad
    // revision" where HEAD is given before "--").
    if (err.find("does not have any commits yet") != std::string::npos ||
        err.find("unknown revision or path not in the working tree") != std::string::npos ||
        err == "bad revision 'HEAD'")
      throw ZandrelException("The current branch does not have any commits yet");
    throw ZandrelException(err.empty() ? "git log failed with status " + std::to_string(out.exit_code) : err);
  }
  HeadHistory h;
  for (const auto& line : split(out.out, '\n')) {
    if (line.empty()) continue;
    std::optional<std::string> branch;  // shown on HEAD's line only
    h.commits.push_back(read_log_line(line, branch));
    if (h.commits.size() == 1) h.branch = std::move(branch);
  }
  if (h.commits.empty()) throw ZandrelException("The current branch does not have any commits yet");
  end_at_first_tag(h);
  return h;
}

HeadHistory read_head_history(const std::filesystem::path& dir, int max_commits) {
  if (auto h = read_head_history_direct(dir, max_commits)) return std::move(*h);
  return read_head_history_with_git(dir, max_commits);
}

}  // namespace zandrel
