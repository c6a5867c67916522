// Copying a whole build output into a repository through its driver.
#pragma once
#include <filesystem>

#include "output/console.hpp"
#include "repo/driver.hpp"

namespace zandrel {

// Pushes the first listed version of every element of the build output in
// `element_dir` (its repository inventory must exist: FileNotFoundError
// otherwise). A version the repository already holds is replaced with
// `force`, else reported through `log.error` and skipped.
void do_push(AbstractRepoDriver& driver, const std::filesystem::path& element_dir, bool force, bool latest,
             AbstractLogger& log);

}  // namespace zandrel
