// Manual pages of the command tree: zandrel(1) and one page per command
// group, named by the group's full path (zandrel-compute-cn.1), so that a
// group reachable from two places gets two pages rather than one lost.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace zandrel {

class CommandGroup;

// Writes the pages into `dir` and returns their file names, in tree order.
std::vector<std::string> write_man_pages(CommandGroup& root, const std::filesystem::path& dir);

}  // namespace zandrel
