/*
 * Binds every libgit2 entry point named in Git2Library from a lazily opened shared library, then
 * initialises libgit2. git2() keeps the result in a function-local static, so the first caller
 * pays for loading and every later caller gets the same table. If that first call throws, the
 * static stays uninitialised and the next call tries again.
 */
#include "utils/git2_library.hpp"

#include <string>
#include <type_traits>

#include "utils/errors.hpp"
#include "utils/lazy_lib.hpp"

namespace zandrel {

namespace {

Git2Library load() {
  // Kept for the life of the process, like the library it opens.
  static LazyLibrary library("libgit2", {"libgit2.so." LIBGIT2_SOVERSION});
  Git2Library lib;
  auto bind = [&](auto& slot, const char* name) {
    // The slot's declared type is the function-pointer type of the libgit2 function it stands for,
    // so each lookup is typed to match that declaration.
    slot = library.fn<std::remove_reference_t<decltype(slot)>>(name);
  };
#define ZANDREL_GIT2_BIND(name) bind(lib.name, #name)
  ZANDREL_GIT2_BIND(git_libgit2_init);
  ZANDREL_GIT2_BIND(git_error_last);
  ZANDREL_GIT2_BIND(git_repository_open_ext);
  ZANDREL_GIT2_BIND(git_repository_free);
  ZANDREL_GIT2_BIND(git_repository_head);
  ZANDREL_GIT2_BIND(git_reference_free);
  ZANDREL_GIT2_BIND(git_reference_is_branch);
  ZANDREL_GIT2_BIND(git_reference_shorthand);
  ZANDREL_GIT2_BIND(git_reference_name);
  ZANDREL_GIT2_BIND(git_reference_target_peel);
  ZANDREL_GIT2_BIND(git_reference_peel);
  ZANDREL_GIT2_BIND(git_reference_iterator_new);
  ZANDREL_GIT2_BIND(git_reference_next);
  ZANDREL_GIT2_BIND(git_reference_iterator_free);
  ZANDREL_GIT2_BIND(git_object_id);
  ZANDREL_GIT2_BIND(git_object_free);
  ZANDREL_GIT2_BIND(git_revwalk_new);
  ZANDREL_GIT2_BIND(git_revwalk_free);
  ZANDREL_GIT2_BIND(git_revwalk_sorting);
  ZANDREL_GIT2_BIND(git_revwalk_push);
  ZANDREL_GIT2_BIND(git_revwalk_next);
  ZANDREL_GIT2_BIND(git_commit_lookup);
  ZANDREL_GIT2_BIND(git_commit_time);
  ZANDREL_GIT2_BIND(git_commit_free);
#undef ZANDREL_GIT2_BIND
  if (lib.git_libgit2_init() < 0)
    throw ZandrelException(lib.last_error("Cannot initialise libgit2"));
  return lib;
}

}  // namespace

const char* Git2Library::last_error(const char* fallback) const {
  // A Git2Library that was never loaded has null slots, so the pointer is tested before it is
  // called.
  const git_error* e = git_error_last ? git_error_last() : nullptr;
  return e && e->message ? e->message : fallback;
}

const Git2Library& git2() {
  static const Git2Library lib = load();
  return lib;
}

}  // namespace zandrel
