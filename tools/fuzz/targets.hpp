// The inputs a fuzz run feeds: each target takes one byte string and must
// either succeed or throw one of the program's own errors.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

struct Target {
  const char* name;
  const char* help;
  void (*run)(std::string_view input);
  std::vector<std::string> seeds;
  // Seeds made when the target runs (from real tools), added to `seeds`.
  std::vector<std::string> (*make_seeds)() = nullptr;
};

const std::vector<Target>& targets();

// The deploy file server's request heads, and the paths they name.
void run_request_head(std::string_view input);
// Git objects from bytes: a loose object, or a pack with its index.
void run_git_objects(std::string_view input);
std::vector<std::string> git_object_seeds();

// True when an exception escaping a target is an expected, clear refusal
// (the program's own error types), false for anything else.
bool is_clean_refusal(const std::exception& e);

}  // namespace fuzz
