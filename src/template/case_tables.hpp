// Full Unicode case mappings of the template language's text methods
// (generated tables, see tools/unicode-case/generate.py).
#pragma once
#include <cstddef>
#include <string>

namespace zandrel::tmpl::detail {

struct CaseEntry {
  char32_t cp;
  const char* utf8;  // the mapping, one or more code points
};

struct CaseTable {
  const CaseEntry* entries;  // sorted by code point
  std::size_t size;
  // The mapping of `c`, or nullptr when it maps to itself.
  const char* find(char32_t c) const;
};

extern const CaseTable kUpperCase;
extern const CaseTable kLowerCase;
extern const CaseTable kTitleCase;  // only where title case differs from upper case

}  // namespace zandrel::tmpl::detail
