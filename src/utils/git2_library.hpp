// libgit2, opened with dlopen on first use: it drags in TLS, SSH and
// Kerberos libraries that no other command should pay for at start-up.
#pragma once
#include <git2.h>

namespace zandrel {

// The libgit2 entry points the program uses. Add a member (and its line in
// git2_library.cpp) when a new one is needed.
struct Git2Library {
#define ZANDREL_GIT2_FN(name) decltype(&::name) name = nullptr
  ZANDREL_GIT2_FN(git_libgit2_init);
  ZANDREL_GIT2_FN(git_error_last);
  ZANDREL_GIT2_FN(git_repository_open_ext);
  ZANDREL_GIT2_FN(git_repository_free);
  ZANDREL_GIT2_FN(git_repository_head);
  ZANDREL_GIT2_FN(git_reference_free);
  ZANDREL_GIT2_FN(git_reference_is_branch);
  ZANDREL_GIT2_FN(git_reference_shorthand);
  ZANDREL_GIT2_FN(git_reference_name);
  ZANDREL_GIT2_FN(git_reference_target_peel);
  ZANDREL_GIT2_FN(git_reference_peel);
  ZANDREL_GIT2_FN(git_reference_iterator_new);
  ZANDREL_GIT2_FN(git_reference_next);
  ZANDREL_GIT2_FN(git_reference_iterator_free);
  ZANDREL_GIT2_FN(git_object_id);
  ZANDREL_GIT2_FN(git_object_free);
  ZANDREL_GIT2_FN(git_revwalk_new);
  ZANDREL_GIT2_FN(git_revwalk_free);
  ZANDREL_GIT2_FN(git_revwalk_sorting);
  ZANDREL_GIT2_FN(git_revwalk_push);
  ZANDREL_GIT2_FN(git_revwalk_next);
  ZANDREL_GIT2_FN(git_commit_lookup);
  ZANDREL_GIT2_FN(git_commit_time);
  ZANDREL_GIT2_FN(git_commit_free);
#undef ZANDREL_GIT2_FN

  // The last libgit2 error message, or `fallback` when there is none.
  const char* last_error(const char* fallback = "unknown git error") const;
};

// The loaded and initialised library; throws ZandrelException when it cannot
// be opened. Loaded once per process.
const Git2Library& git2();

}  // namespace zandrel
