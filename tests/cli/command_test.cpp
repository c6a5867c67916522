// Command groups with aliases and their help section.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cli/command.hpp"
#include "utils/errors.hpp"

using namespace zandrel;

TEST(CommandGroup, AliasesResolveExactlyAndShowInTheCommandsSection) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  root.command("secret", "Manage secrets. Longer text follows.", {"s"});
  root.group("ee", "Elements", {"elements"});
  root.command("build", "Build an element");
  root.command("zeta", "Many aliases", {"zz", "b", "a"});
  root.command("openapi", "hidden one", {}, /*hidden=*/true);

  EXPECT_EQ(root.resolve_alias("s"), "secret");
  EXPECT_EQ(root.resolve_alias("other"), "other");
  EXPECT_EQ(root.get_command("s"), root.get_command("secret"));
  EXPECT_EQ(root.get_command("sec"), nullptr);  // no prefix matching
  EXPECT_EQ(root.get_command("elements")->name(), "ee");

  std::string section = root.format_commands(78);
  EXPECT_EQ(section,
            "Commands:\n"
            "  build          Build an element\n"
            "  ee (elements)  Elements\n"
            "  secret (s)     Manage secrets.\n"
            "  zeta (a,b,zz)  Many aliases\n");
}

TEST(CommandGroup, ShortHelpIsCutToTheWidth) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  root.command("abc", "one two three four five six seven eight nine ten eleven twelve");
  // width 30 - 6 - 3 = 21 columns for the help.
  std::string section = root.format_commands(30);
  EXPECT_EQ(section, "Commands:\n  abc  one two three four...\n");
}

TEST(CommandGroup, NoVisibleCommandLeavesTheSectionOut) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  root.command("dumphelp", "docs", {}, true);
  EXPECT_EQ(root.format_commands(78), "");
}

TEST(CommandGroup, CommandWithoutNameFails) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  try {
    root.add_command({.name = "", .help = "help"});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Command has no name.");
  }
}

TEST(CommandGroup, LazyBodiesAreBuiltOnDemand) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  int built = 0;
  root.add_command({.name = "iam", .help = "IAM", .is_group = true, .lazy = true, .build = [&](Command&) { ++built; }});
  EXPECT_EQ(built, 0);
  root.ensure_built("iam");
  root.ensure_built("iam");
  EXPECT_EQ(built, 1);
}

TEST(Options, TypedValuesDefaultsAndChoices) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  auto out = root.choice("-o,--output", {"json", "html", "table", "yaml"}, {.default_value = "table"});
  auto id = root.uuid("-u,--uuid");
  auto n = root.integer("--count", {}, 1, 10);
  auto yes = root.flag("-y,--yes");
  auto many = root.multiple("-f,--field");
  std::vector<std::string> args{"-o", "JSON", "-u", "{12345678-1234-1234-1234-1234567890AB}", "--count", "3", "-f", "a", "-f", "b"};
  std::vector<std::string> rev(args.rbegin(), args.rend());
  app.parse(rev);
  EXPECT_EQ(out.get(), "json");
  EXPECT_EQ(id.get(), "12345678-1234-1234-1234-1234567890ab");
  EXPECT_EQ(n.get(), 3);
  EXPECT_EQ(yes.get(), false);
  EXPECT_EQ(many.all(), (std::vector<std::string>{"a", "b"}));

  for (std::vector<std::string> bad : {std::vector<std::string>{"-o", "xml"}, {"-u", "not-a-uuid"}, {"--count", "11"}}) {
    CLI::App app2("root", "zandrel");
    CommandGroup r2(&app2, nullptr);
    r2.choice("-o,--output", {"json", "html", "table", "yaml"});
    r2.uuid("-u,--uuid");
    r2.integer("--count", {}, 1, 10);
    std::vector<std::string> rv(bad.rbegin(), bad.rend());
    EXPECT_THROW(app2.parse(rv), CLI::ParseError) << bad[0];
  }
}

TEST(CommandGroup, RecordsTheCommandsThatNeedNoConfiguration) {
  CLI::App app("root", "zandrel");
  CommandGroup root(&app, nullptr);
  root.add_command({.name = "iam", .help = "IAM", .is_group = true});
  root.add_command({.name = "version", .help = "Version", .needs_config = false});
  root.add_command({.name = "backup", .help = "Backups", .is_group = true, .lazy = true, .needs_config = false});
  EXPECT_EQ(root.names_without_config(), (std::vector<std::string>{"version", "backup"}));
}
