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
};

const std::vector<Target>& targets();

// True when an exception escaping a target is an expected, clear refusal
// (the program's own error types), false for anything else.
bool is_clean_refusal(const std::exception& e);

}  // namespace fuzz
