// JSON tables are written straight from the rows; the text must be the
// document's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "output/table.hpp"
#include "test_support.hpp"

using namespace zandrel;

namespace {

// Points stdout at a temporary file at the descriptor level while print_table runs, then restores
// the saved descriptor. Flushing before each swap keeps buffered output on the right side.
std::string printed_json(const Table& t) {
  testing_support::TempDir dir;
  auto path = dir / "out.json";
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), STDOUT_FILENO);
  print_table(t, "json");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(f);
  return testing_support::read_file(path);
}

}  // namespace

TEST(JsonTable, SameTextAsTheDocument) {
  std::vector<Table> tables;
  tables.push_back(get_table({"UUID", "Name"}));
  Table t = get_table({"UUID", "First Name", "Note"});
  t.add_row({"u1", "Ådå \"q\"", "tab\tnew\nline \x01 \\"});
  t.add_row({"u2", "", "日本"});
  t.add_row({"u3"});  // short row
  tables.push_back(t);
  Table dup = get_table({"Name", "NAME"});
  dup.add_row({"a", "b"});
  tables.push_back(dup);
  Table none;
  none.add_row({});
  tables.push_back(none);
  // Each table must print exactly its records dumped with a two-space indent plus a newline:
  // escapes, non-ASCII text, a short row, headers differing only in case, and an empty table.
  for (const auto& table : tables) EXPECT_EQ(printed_json(table), table_to_records(table).dump(2) + "\n");
}
