// Every line the program writes passes outside text through one escaping:
// a name or status from a server cannot drive the terminal.
#include <gtest/gtest.h>

#include <cstdio>

#include "output/console.hpp"
#include "output/io.hpp"
#include "output/status.hpp"
#include "output/table.hpp"

using namespace zandrel;

namespace {

// Sets the clipboard, clears the screen, then an overlong ESC and a
// right-to-left override.
const std::string kHostile = "\x1b]52;c;cHduZWQ=\a\x1b[2J\xc0\x9b[1m\u202egnp.exe";

// Runs one writer against a plain Io whose output and error streams share one temporary file, then
// reads back everything written. The flush must come before the rewind so that buffered bytes are
// in the file when it is read.
std::string written(const std::function<void(const Io&)>& write) {
  std::FILE* out = std::tmpfile();
  Io io = Io::plain(stdin, out, out);
  write(io);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  return text;
}

}  // namespace

// Each case sends the same hostile text through a different output path: plain echo, the error
// stream, coloured echo, the logger, a status line and a table cell.
TEST(HostileText, EveryOutputPathEscapesIt) {
  struct Case {
    const char* name;
    std::function<void(const Io&)> write;
  } cases[] = {
      {"echo", [](const Io& io) { echo(io, "Deployed code from /w to " + kHostile + ":/opt/x"); }},
      {"echo to error", [](const Io& io) { echo_err(io, "Service " + kHostile + " restarted on 10.0.0.1: ok"); }},
      {"secho", [](const Io& io) { secho(io, "Manifest " + kHostile + " validated successfully", Color::Green); }},
      {"logger", [](const Io& io) { ConsoleLogger(io).info("Waiting for node to be ready. Status: " + kHostile); }},
      {"logger warning", [](const Io& io) { ConsoleLogger(io).warning(kHostile); }},
      {"status line", [](const Io& io) { status_done(io, "Deleting " + kHostile, [] {}); }},
      {"table",
       [](const Io& io) {
         // A single column whose cells come from each record's "name" key.
         FieldsMap fields{{"Name", FieldSource(std::string("name"))}};
         print_table(io, fill_table(Json::array({Json{{"name", kHostile}}}), fields));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = written(c.write);
    // None of the raw bytes may survive: no ESC, no bell, no overlong lead byte and no
    // right-to-left override.
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\a'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc0"), std::string::npos) << out;
    EXPECT_EQ(out.find("\u202e"), std::string::npos) << out;
    // The whole text must still be there, with each unsafe byte or character written as a visible
    // backslash escape, so nothing is silently dropped.
    EXPECT_NE(out.find("\\x1b]52;c;cHduZWQ=\\x07\\x1b[2J\\xc0\\x9b[1m\\u202egnp.exe"), std::string::npos) << out;
  }
}

// echo_rendered writes text the program has styled itself without escaping, so its own colour
// codes reach the stream unchanged.
TEST(HostileText, RenderedLinesKeepTheirOwnColours) {
  std::FILE* out = std::tmpfile();
  echo_rendered(styled("ok", Color::Green, false, true), out);
  std::rewind(out);
  char buf[64] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "\x1b[32mok\x1b[0m\n");
}
