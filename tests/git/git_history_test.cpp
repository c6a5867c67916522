// The in-process history reader held against `git log` on repositories made
// with the real git tool: same answer, or the question left to git.
#include "git/git_history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "utils/errors.hpp"
#include "git_repo.hpp"
#include "test_support.hpp"

using namespace zandrel;
using namespace testing_support;

namespace {

// Renders a history as plain text so two readers can be compared with one string equality and a
// mismatch prints as a readable diff. The text has the branch name, or "(none)" when there is no
// branch, then one line per commit with its id, time and tags in stored order, so tag order counts
// toward equality.
std::string describe(const HeadHistory& h) {
  std::string s = "branch " + h.branch.value_or("(none)") + "\n";
  for (const auto& c : h.commits) {
    s += c.id + " " + std::to_string(c.time);
    for (const auto& t : c.tags) s += " " + t;
    s += "\n";
  }
  return s;
}

// The answer of one reader, or its error.
std::string outcome(const std::function<HeadHistory()>& read) {
  // A ZandrelException becomes "error: " plus its message, so a reader that throws and one that
  // returns can be compared as strings. Any other exception type escapes and fails the test.
  try {
    return describe(read());
  } catch (const ZandrelException& e) {
    return std::string("error: ") + e.what();
  }
}

std::string binary_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads raw bytes through istreambuf_iterator, so no whitespace is skipped and the result can be
  // compared byte for byte.
  return {std::istreambuf_iterator<char>(in), {}};
}

void put_binary_file(const fs::path& p, const std::string& data) {
  // Git writes pack and index files read-only, so owner write permission is added before the file
  // is truncated and rewritten.
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

fs::path only_file(const fs::path& dir, const std::string& ending) {
  // directory_iterator has no set order, so this is only used where exactly one matching file
  // exists, such as after a full repack.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(ending)) return e.path();
  throw std::runtime_error("no " + ending + " in " + dir.string());
}

// A release note long enough that a full repack stores commits and tags
// as deltas of one another.
const std::string kLongNote = [] {
  std::string s;
  // Sixty similar lines give each commit and tag enough shared text that git's delta search finds
  // them worth storing as deltas.
  for (int i = 0; i < 60; ++i) s += "line " + std::to_string(i) + " of a long release note\n";
  return s;
}();

std::string commit_at(GitRepo& repo, const std::string& message, const std::string& date) {
  // --allow-empty needs no file changes. GIT_COMMITTER_DATE pins the committer time, which fixes
  // git log's newest-first order and the times the readers report.
  repo.git({"commit", "-q", "--allow-empty", "-m", message, "-m", kLongNote}, {{"GIT_COMMITTER_DATE", date}});
  return repo.head();
}

// Lightweight and annotated tags, tags of tags, several tags on one commit,
// tags of a tree, and a merge whose side branch is newer than the main line.
void varied_history(GitRepo& repo) {
  commit_at(repo, "root", "2024-01-01T00:00:00+00:00");
  // An annotated tag with the long note, so tag objects can become deltas too.
  repo.git({"tag", "-a", "-m", "first" + kLongNote, "1.0.0"});
  // Both tree tags point at a tree, not a commit, so a reader must leave them off every commit's
  // tag list.
  repo.git({"tag", "-a", "-m", "tree", "tree-note", "HEAD^{tree}"});
  repo.git({"tag", "tree-light", "HEAD^{tree}"});
  repo.git({"checkout", "-q", "-b", "side"});
  // The side commits are dated after "main one", so the newest-first walk from the later merge has
  // to interleave the two lines.
  commit_at(repo, "side one", "2024-01-03T00:00:00+00:00");
  repo.git({"tag", "-a", "-m", "inner" + kLongNote, "inner"});
  // "outer" tags the "inner" tag object, so peeling has to follow two tag objects to reach the
  // "side one" commit.
  repo.git({"tag", "-a", "-m", "outer" + kLongNote, "outer", "inner"});
  commit_at(repo, "side two", "2024-01-04T00:00:00+00:00");
  repo.git({"checkout", "-q", "main"});
  commit_at(repo, "main one", "2024-01-02T00:00:00+00:00");
  // Four tags land on one commit, one of them annotated, which checks the order in which a reader
  // lists several tags.
  repo.git({"tag", "1.1.0"});
  repo.git({"tag", "-a", "-m", "same commit", "1.1.0-rc1"});
  repo.git({"tag", "release/1.1"});
  repo.git({"tag", "nightly"});
  commit_at(repo, "main two", "2024-01-05T00:00:00+00:00");
  // The merge is not made by commit_at, so its committer time is pinned here through the
  // environment.
  repo.git({"merge", "-q", "--no-ff", "-m", "merge", "side"}, {{"GIT_COMMITTER_DATE", "2024-01-06T00:00:00+00:00"}});
  // Equal commit times: git keeps them in the order it found them.
  commit_at(repo, "same time a", "2024-01-07T00:00:00+00:00");
  commit_at(repo, "same time b", "2024-01-07T00:00:00+00:00");
  // Both parents of a merge at one time: the first parent comes first.
  repo.git({"checkout", "-q", "-b", "twin"});
  commit_at(repo, "twin side", "2024-01-08T00:00:00+00:00");
  repo.git({"checkout", "-q", "main"});
  commit_at(repo, "twin main", "2024-01-08T00:00:00+00:00");
  repo.git({"merge", "-q", "--no-ff", "-m", "merge twin", "twin"}, {{"GIT_COMMITTER_DATE", "2024-01-09T00:00:00+00:00"}});
}

// One way of storing or positioning the same history, named for SCOPED_TRACE.
struct Layout {
  std::string name;
  // Changes the varied history's storage or position; returns the folder to read.
  std::function<fs::path(GitRepo&)> apply;
};

}  // namespace

TEST(GitHistory, DirectReaderAgreesWithGitLog) {
  // Each layout is applied to a freshly built varied history, so the layouts never affect one
  // another.
  const std::vector<Layout> layouts = {
      {"loose objects and refs", [](GitRepo& r) { return r.path(); }},
      {"packed refs, a tag moved loosely after packing",
       [](GitRepo& r) {
         r.git({"pack-refs", "--all"});
         // After pack-refs, moving 1.1.0 writes a loose ref that must take precedence over the
         // stale packed entry.
         r.git({"tag", "-f", "1.1.0", "HEAD~1"});
         return r.path();
       }},
      {"packed-refs without peeled ids (as older git wrote it)",
       [](GitRepo& r) {
         r.git({"pack-refs", "--all"});
         std::string kept;
         std::istringstream lines(read_file(r.path() / ".git/packed-refs"));
         for (std::string line; std::getline(lines, line);)
           if (!line.starts_with("#") && !line.starts_with("^")) kept += line + "\n";
         write_file(r.path() / ".git/packed-refs", kept);
         return r.path();
       }},
      {"gc pack with deltas",
       [](GitRepo& r) {
         r.git({"gc", "-q", "--aggressive"});
         return r.path();
       }},
      {"full repack, offset deltas",
       [](GitRepo& r) {
         // -a packs everything, -d removes the old packs and -f recomputes deltas. The wider
         // window lets git find the delta chains that the verify-pack check below expects.
         r.git({"repack", "-adfq", "--window=50"});
         r.git({"pack-refs", "--all"});
         const auto pack = only_file(r.path() / ".git/objects/pack", ".idx");
         // A chain of length 2 in verify-pack's summary shows that some object is a delta of a
         // delta, so a reader has to resolve deltas recursively.
         EXPECT_NE(r.git({"verify-pack", "-v", pack.string()}).find("chain length = 2"), std::string::npos);
         return r.path();
       }},
      {"reference deltas, large offsets, new loose commits on top",
       [](GitRepo& r) {
         // With offset deltas disabled, each delta names its base by object id rather than by
         // position in the pack.
         r.git({"-c", "repack.useDeltaBaseOffset=false", "repack", "-adfq", "--window=50"});
         // Every object after the first behind the index's 64-bit offset table.
         const auto idx = only_file(r.path() / ".git/objects/pack", ".idx");
         const auto pack = idx.parent_path() / (idx.stem().string() + ".pack");
         const auto rewritten = r.path() / "large.idx";
         r.git({"index-pack", "--index-version=2,12", "-o", rewritten.string(), pack.string()});
         // The rewritten index is larger, which confirms that the 64-bit offset table was actually
         // written.
         EXPECT_GT(fs::file_size(rewritten), fs::file_size(idx));
         fs::permissions(idx, fs::perms::owner_write, fs::perm_options::add);
         // The read-only index git made is replaced by the rewritten one, so objects must now be
         // located through the large-offset table.
         fs::rename(rewritten, idx);
         // A loose commit on top of the packed history makes one walk read from both kinds of
         // storage.
         commit_at(r, "loose on top", "2024-01-08T00:00:00+00:00");
         return r.path();
       }},
      {"detached HEAD",
       [](GitRepo& r) {
         // A detached HEAD has no branch, so both readers must report "(none)".
         r.git({"checkout", "-q", "--detach", "HEAD~2"});
         return r.path();
       }},
      {"branch only in packed-refs, from a subfolder",
       [](GitRepo& r) {
         r.git({"pack-refs", "--all"});
         fs::create_directories(r.path() / "element" / "src");
         // The reader gets a folder with no .git of its own and must search upward to find the
         // repository.
         return r.path() / "element" / "src";
       }},
      {"linked worktree on its own branch",
       [](GitRepo& r) {
         const auto wt = r.path().parent_path() / "wt";
         // The worktree lies outside the main folder on its own branch, while its objects and
         // shared refs stay in the main repository.
         r.git({"worktree", "add", "-q", "-b", "feature", wt.string(), "side"});
         r.git({"-C", wt.string(), "commit", "-q", "--allow-empty", "-m", "in worktree"});
         return wt;
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    GitRepo repo;
    varied_history(repo);
    const fs::path dir = layout.apply(repo);
    // Limits of 3 and 1 cut the walk partway through, and both readers must stop at the same
    // commit.
    for (const int max : {100, 3, 1}) {
      SCOPED_TRACE(max);
      const auto direct = read_head_history_direct(dir, max);
      // A decline here fails at once, because every layout in this list is expected to be read
      // without git.
      ASSERT_TRUE(direct.has_value()) << "left to git";
      EXPECT_EQ(describe(*direct), describe(read_head_history_with_git(dir, max)));
    }
  }
}

TEST(GitHistory, LongHistoryStopsAtTheLimitOrTheFirstTag) {
  GitRepo repo;
  repo.commit("root");
  repo.git({"tag", "1.0.0"});
  const auto ids = repo.bulk_commits(150, 1700000000);
  for (const auto& tagged_id : std::vector<std::string>{"", ids[100]}) {
    if (!tagged_id.empty()) repo.git({"tag", "-a", "-m", "mid", "2.0.0", tagged_id});
    // The first pass has no tag in the bulk commits, so the walk runs to the limit of 100. The
    // second pass tags ids[100], and the walk stops on reaching it, which the test expects to be
    // the 50th commit.
    const auto direct = read_head_history_direct(repo.path(), 100);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->commits.size(), tagged_id.empty() ? 100u : 50u);
    EXPECT_EQ(describe(*direct), describe(read_head_history_with_git(repo.path(), 100)));
  }
}

TEST(GitHistory, LayoutsItDoesNotReadAreLeftToGit) {
  const std::vector<Layout> layouts = {
      {"shallow clone",
       [](GitRepo& r) {
         const auto dst = r.path().parent_path() / "shallow";
         r.git({"clone", "-q", "--depth", "2", "file://" + r.path().string(), dst.string()});
         return dst;
       }},
      {"alternates",
       [](GitRepo& r) {
         const auto dst = r.path().parent_path() / "shared";
         // --shared leaves the objects in the source repository and points to them through an
         // alternates file.
         r.git({"clone", "-q", "--shared", r.path().string(), dst.string()});
         return dst;
       }},
      {"replaced commit",
       [](GitRepo& r) {
         // A replace ref makes git show HEAD~3 wherever HEAD~1 is reached.
         r.git({"replace", "HEAD~1", "HEAD~3"});
         return r.path();
       }},
      {"grafts",
       [](GitRepo& r) {
         // A grafts line with a commit id and no parents makes git treat that commit as a root.
         write_file(r.path() / ".git/info/grafts", r.git({"rev-parse", "HEAD~1"}) + "\n");
         return r.path();
       }},
      {"excluded decorations",
       [](GitRepo& r) {
         // This setting hides matching tags from git log's decorations, so a direct reader would
         // list tags that git leaves out.
         r.git({"config", "log.excludeDecoration", "refs/tags/1.1.0*"});
         return r.path();
       }},
      {"repository extension",
       [](GitRepo& r) {
         // Format version 1 with an extension turned on: the direct reader must decline rather
         // than read a format it may not handle.
         r.git({"config", "core.repositoryformatversion", "1"});
         r.git({"config", "extensions.noop", "true"});
         return r.path();
       }},
      {"sha256 objects",
       [](GitRepo& r) {
         const auto dst = r.path().parent_path() / "sha256";
         r.git({"init", "-q", "--object-format=sha256", "-b", "main", dst.string()});
         r.git({"-C", dst.string(), "commit", "-q", "--allow-empty", "-m", "one"});
         r.git({"-C", dst.string(), "tag", "1.0.0"});
         return dst;
       }},
      {"unborn branch",
       [](GitRepo& r) {
         // HEAD names a branch that has no ref yet.
         r.git({"checkout", "-q", "--orphan", "fresh"});
         return r.path();
       }},
      {"empty repository",
       [](GitRepo& r) {
         const auto dst = r.path().parent_path() / "empty";
         r.git({"init", "-q", dst.string()});
         return dst;
       }},
      {"not a repository",
       [](GitRepo& r) {
         const auto dst = r.path().parent_path() / "plain";
         fs::create_directories(dst);
         return dst;
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    GitRepo repo;
    varied_history(repo);
    const fs::path dir = layout.apply(repo);
    EXPECT_FALSE(read_head_history_direct(dir, 100).has_value());
    const auto by_git = outcome([&] { return read_head_history_with_git(dir, 100); });
    // The combined reader has to give git's exact answer, or git's exact error text, whenever the
    // direct reader declines.
    EXPECT_EQ(outcome([&] { return read_head_history(dir, 100); }), by_git);
    if (layout.name == "unborn branch" || layout.name == "empty repository") {
      EXPECT_EQ(by_git, "error: The current branch does not have any commits yet");
    }
  }

  // A variable that steers git.
  GitRepo repo;
  varied_history(repo);
  // The variable is process-wide, so it is removed before any assertion can stop the test, and the
  // last check confirms direct reading works again once it is gone.
  setenv("GIT_NO_REPLACE_OBJECTS", "1", 1);
  const bool left = !read_head_history_direct(repo.path(), 100).has_value();
  unsetenv("GIT_NO_REPLACE_OBJECTS");
  EXPECT_TRUE(left);
  EXPECT_TRUE(read_head_history_direct(repo.path(), 100).has_value());
}

TEST(GitHistory, DamagedObjectsAreLeftToGitWithoutCrashing) {
  {
    // A truncated loose commit: git's own error.
    GitRepo repo;
    varied_history(repo);
    const std::string head = repo.head();
    // A loose object is stored under a folder named by the first two hex digits of its id.
    const auto object = repo.path() / ".git/objects" / head.substr(0, 2) / head.substr(2);
    // Only the first 20 bytes are kept, which cuts the compressed stream short. Git fails too, so
    // the combined reader throws.
    put_binary_file(object, binary_file(object).substr(0, 20));
    EXPECT_FALSE(read_head_history_direct(repo.path(), 100).has_value());
    EXPECT_THROW(read_head_history(repo.path(), 100), ZandrelException);
  }

  // Every part of a pack and its index damaged in turn: the reader either
  // declines or, where the damage missed what it reads, gives the right
  // answer. Truncations likewise.
  GitRepo repo;
  varied_history(repo);
  // Every object is in one pack and every ref is packed, so all reads go through the two files
  // being damaged.
  repo.git({"repack", "-adfq", "--window=50"});
  repo.git({"pack-refs", "--all"});
  // The reference answer is taken from git before any byte is changed.
  const std::string good = describe(read_head_history_with_git(repo.path(), 100));
  const auto idx = only_file(repo.path() / ".git/objects/pack", ".idx");
  const auto pack = idx.parent_path() / (idx.stem().string() + ".pack");
  for (const auto& file : {pack, idx}) {
    SCOPED_TRACE(file.filename().string());
    const std::string original = binary_file(file);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    // Bytes are changed in place: rewriting whole files makes the file
    // system flush each one.
    const auto patch = [&](std::size_t at, const std::string& bytes) {
      // Opening with in|out keeps the existing contents, unlike a write-only open, which would
      // truncate the file.
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(at));
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    // About 700 positions per file, and at least one step for files under 700 bytes; a 35000-byte
    // pack, for example, gives a step of 50.
    const std::size_t step = std::max<std::size_t>(1, original.size() / 700);
    for (std::size_t at = 0; at < original.size(); at += step) {
      // XOR with a nonzero mask always changes the byte.
      patch(at, std::string(1, static_cast<char>(original[at] ^ 0x5a)));
      const auto direct = read_head_history_direct(repo.path(), 100);
      if (direct) {
        EXPECT_EQ(describe(*direct), good) << "byte " << at;
      }
      // The byte is restored first, then the file is cut to at+1 bytes, so each truncation is
      // tested on undamaged content.
      patch(at, original.substr(at, 1));
      fs::resize_file(file, at + 1);
      const auto truncated = read_head_history_direct(repo.path(), 100);
      if (truncated) {
        EXPECT_EQ(describe(*truncated), good) << "cut at " << at + 1;
      }
      // Writing the tail back past the cut grows the file to its full length, so every pass starts
      // from the original bytes.
      patch(at + 1, original.substr(at + 1));
    }
    ASSERT_EQ(binary_file(file), original);
  }
  // value() throws if the reader declines on the restored pack, so this also shows that nothing is
  // left behind by the damage loop.
  EXPECT_EQ(describe(read_head_history_direct(repo.path(), 100).value()), good);
}
