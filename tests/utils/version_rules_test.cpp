#include "utils/version_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "utils/errors.hpp"

using namespace zandrel;

namespace {

struct OrderedPair {
  const char* older;
  const char* newer;
};

const OrderedPair kOrdered[] = {
    // release numbers, compared as numbers, missing ones count as zero
    {"1.2.2", "1.2.3"},
    {"1.9", "1.10"},
    {"1.2", "1.2.1"},
    {"0.9.9", "1.0.0"},
    {"1.2.3", "1.2.3.1"},
    {"99999999999999999999.0", "100000000000000000000.0"},
    // a leading v is ignored
    {"v1.2.3", "1.2.4"},
    {"1.2.3", "V1.2.4"},
    // dev < a < b < rc < final, all above the previous release
    {"1.2.2", "1.2.3-dev"},
    {"1.2.2+99999999999999", "1.2.3.dev0"},
    {"1.2.3-dev", "1.2.3-dev1"},
    {"1.2.3-dev9", "1.2.3-dev10"},
    {"1.2.3-dev99", "1.2.3a1"},
    {"1.2.3a1", "1.2.3a2"},
    {"1.2.3a9", "1.2.3b1"},
    {"1.2.3b9", "1.2.3rc1"},
    {"1.2.3rc9", "1.2.3rc10"},
    {"1.2.3-rc99", "1.2.3"},
    // the marker outranks the label: a newer dev build is still below any rc
    {"1.2.3-dev+20991231235959.ffffffff", "1.2.3-rc+20000101000000.00000000"},
    {"1.2.3-rc+20991231235959.ffffffff", "1.2.3"},
    // the label orders versions that are otherwise equal
    {"1.2.3", "1.2.3+1"},
    {"1.2.3+2", "1.2.3+10"},
    {"1.2.3+abc", "1.2.3+abd"},
    {"1.2.3+abc", "1.2.3+1"},
    {"1.2.3+1", "1.2.3+1.0"},
    {"1.2.3+1.z", "1.2.3+1.0"},
    {"1.2.3-rc+20240101120000.0aaaaaaa", "1.2.3-rc+20240101120001.0aaaaaaa"},
    {"1.2.3-rc+20240101120000.aaaaaaaa", "1.2.3-rc+20240101120000.bbbbbbbb"},
    {"1.4.1-dev+20240305183000.1234abcd", "1.4.1-dev+20240305183000.12345678"},
};

const OrderedPair kEqual[] = {
    {"1.9", "1.9.0"},
    {"1.0", "1.0.0.0"},
    {"v1.2.3", "1.2.3"},
    {" 1.2.3\n", "1.2.3"},
    {"01.002.3", "1.2.3"},
    {"1.2.3-RC1", "1.2.3rc1"},
    {"1.2.3-rc.1", "1.2.3rc1"},
    {"1.2.3_rc-1", "1.2.3rc1"},
    {"1.2.3.dev", "1.2.3-dev0"},
    {"1.2.3+01", "1.2.3+1"},
    {"1.2.3+ABC", "1.2.3+abc"},
};

const char* const kNotVersions[] = {
    "", "   ", "latest", "abc", "v", "vv1.0", "-1.2.3", "1.", "1..2", ".1", "1.2.x",
    "1.2.3-", "1.2.3.", "1.2.3+", "1.2.3+a..b", "1.2.3+a.", "1.2.3+ab_c", "1.2.3-foo",
    "1.2.3-rc-", "1.2.3rc1dev", "1.2.3-4", "1.2.3 4", "1.2.3-rc+", "1 .2",
};

}  // namespace

TEST(VersionOrder, OrderedPairs) {
  for (const auto& [older, newer] : kOrdered) {
    SCOPED_TRACE(std::string(older) + " < " + newer);
    EXPECT_EQ(compare_versions(older, newer), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(newer, older), std::strong_ordering::greater);
    EXPECT_LT(*ReleaseVersion::parse(older), *ReleaseVersion::parse(newer));
  }
}

TEST(VersionOrder, EqualPairs) {
  for (const auto& [a, b] : kEqual) {
    SCOPED_TRACE(std::string(a) + " == " + b);
    EXPECT_EQ(compare_versions(a, b), std::strong_ordering::equal);
    EXPECT_EQ(*ReleaseVersion::parse(a), *ReleaseVersion::parse(b));
  }
}

TEST(VersionOrder, ShuffledVersionsSortIntoOneChain) {
  // A chain only comes back whole from sorting when the order is transitive,
  // also where numeric and text label parts meet.
  const std::vector<std::string> chain = {
      "1.2.2",     "1.2.3-dev",   "1.2.3-dev+x",  "1.2.3-dev+2", "1.2.3-dev+10", "1.2.3a1",
      "1.2.3b1",   "1.2.3-rc",    "1.2.3-rc+20240101120000.abcdef12",    "1.2.3",
      "1.2.3+a",   "1.2.3+a.b",   "1.2.3+a.1",    "1.2.3+b",     "1.2.3+2",      "1.2.3+10",
      "1.2.3+10.a", "1.2.10",     "2.0.0",
  };
  std::vector<std::string> shuffled = chain;
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end(),
              [](const auto& a, const auto& b) { return compare_versions(a, b) < 0; });
    ASSERT_EQ(shuffled, chain);
  }
}

TEST(VersionOrder, TextsThatAreNotVersions) {
  for (const char* text : kNotVersions) {
    SCOPED_TRACE(std::string("'") + text + "'");
    EXPECT_FALSE(ReleaseVersion::parse(text).has_value());
    EXPECT_FALSE(is_stable_version(text));
    EXPECT_THROW(compare_versions(text, "1.0.0"), ValueError);
    EXPECT_THROW(compare_versions("1.0.0", text), ValueError);
  }
  try {
    compare_versions("1.0.0", "nightly");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid version: 'nightly'");
  }
}

TEST(IsVersion, OnlyTheBeginningIsChecked) {
  for (const char* text : {"1.2.3", " 1.2.3\t", "10.20.30", "1.2.3-rc+20240101120000.abcdef12",
                           "1.2.3-dev+20240101120000.abcdef12", "1.2.3anything", "1.2.3.4",
                           "latest", " latest", "latest-whatever"}) {
    EXPECT_TRUE(is_version(text)) << text;
  }
  for (const char* text : {"", "  ", "1.2", "v1.2.3", "1.2.x", "1.2.-3", "1..2.3", "late",
                           "Latest", "abc 1.2.3"}) {
    EXPECT_FALSE(is_version(text)) << text;
  }
}

TEST(IsStableVersion, OnlyFinalReleasesAreStable) {
  for (const char* text : {"1.2.3", "v1.2.3", "1.2", " 2.0.0 ", "1.2.3+local.7"})
    EXPECT_TRUE(is_stable_version(text)) << text;
  for (const char* text : {"1.2.3-rc1", "1.2.3rc", "1.2.3a1", "1.2.3b2", "1.2.3-dev", "1.2.3.dev4",
                           "1.4.1-rc+20240101120000.abcdef12", "1.4.1-dev+20240101120000.abcdef12"})
    EXPECT_FALSE(is_stable_version(text)) << text;
}

TEST(GetTargetVersion, PicksTheNewestWithinTheBounds) {
  const std::vector<std::string> listed = {"1.0.0", "2.0.0", "1.5.0"};
  struct Case {
    std::optional<std::string> from, to;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "1.9", "1.5.0"},
      {"3.0", std::nullopt, "1.5.0"},  // nothing fits: the last element, not the newest
      {"1.0", std::nullopt, "2.0.0"},
      {std::nullopt, "1.0.0", "1.0.0"},  // both ends included
      {"1.5.0", "2.0.0", "2.0.0"},
      {"1.0.0", "1.0.0", "1.0.0"},
      {"1.1", "1.9", "1.5.0"},
      {"1.6", "1.9", "1.5.0"},                 // nothing between: last element
      {std::nullopt, std::nullopt, "1.5.0"},   // no bounds: last element
      {"not a version", "1.9", "1.5.0"},       // unreadable bound ignored
      {"1.1", "later", "2.0.0"},
      {"junk", "junk", "1.5.0"},
      {"", "", "1.5.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.value_or("-") + " .. " + c.to.value_or("-"));
    EXPECT_EQ(get_target_version(listed, {c.from, c.to}), c.expected);
  }
}

TEST(GetTargetVersion, ListEdges) {
  EXPECT_EQ(get_target_version({}, {"1.0", "2.0"}), "");
  // Unreadable entries never win but can still be the fallback.
  EXPECT_EQ(get_target_version({"1.0.0", "garbage", "1.2.0rc1", "1.1.0"}, {"1.0", std::nullopt}),
            "1.2.0rc1");
  EXPECT_EQ(get_target_version({"1.0.0", "garbage"}, {"5.0", std::nullopt}), "garbage");
  // The text is returned as listed, not normalised.
  EXPECT_EQ(get_target_version({"v2.0", "1.0.0"}, {"1.0", std::nullopt}), "v2.0");
  // Pre-releases are ordinary members of the order.
  EXPECT_EQ(get_target_version({"2.0.0-rc1", "1.9.0", "2.0.0-dev"}, {std::nullopt, "2.0.0"}),
            "2.0.0-rc1");
}
