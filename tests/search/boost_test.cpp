/*
 * Checks how result scores change with file paths: which patterns match a path, what combined
 * factor the default rules give it, and how a result list is re-scored and re-ordered. The first
 * two tests call the factor and matching functions directly with tables of paths. The others pass
 * short literal lists through ApplyBoost and read ids and scores back in the returned order, so a
 * wrong factor and a wrong sort both show up.
 */
#include "search/boost.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes.h"

namespace quorix::search {
namespace {

using testing::MakeResult;

TEST(BoostTest, DefaultRuleFactors) {
  const config::BoostConfig boost = config::DefaultConfig().search.boost;
  // The factors in the table hold only for the default rule set, so its size is asserted first;
  // adding or dropping a default rule stops the test here.
  ASSERT_EQ(boost.penalties.size(), 17u);
  ASSERT_EQ(boost.bonuses.size(), 3u);
  struct Case {
    std::string path;
    float want;
  };
  const Case cases[] = {
      {"pkg/tests/foo_test.py", 0.5f * 0.5f},  // "/tests/" and "_test."
      {"src/main.py", 1.0f},                   // "/src/" needs a separator before src
      {"web/app/index.js", 1.1f},
      {"cmd/src/lib/x.go", 1.1f * 1.1f},
      {"a/docs/guide.md", 0.6f * 0.6f},
      {"README.md", 0.6f},
      {"ui/button.spec.ts", 0.5f},
      {"x/mocks/db.mock.go", 0.4f * 0.4f},
      {"proto/api.gen.go", 0.4f},
      {"app/src/test_utils.py", 0.5f * 1.1f},  // every matching rule applies, penalties first
      {"pkg/Tests/Foo_Test.py", 1.0f},          // case-sensitive
      {"", 1.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(computeBoostFactor(c.path, boost), c.want) << c.path;
}

TEST(BoostTest, MatchesPatternIsPlainSubstring) {
  struct Case {
    std::string path, pattern;
    bool want;
  };
  const Case cases[] = {
      {"a/b.go", "", true},        {"", "", true},          {"a/tests/b", "/tests/", true},
      {"tests/b", "/tests/", false}, {"a/*.go", "*", true},   {"a/b.go", "*.go", false},
      {"a/B.go", "b.go", false},   {"x.test.js", ".test.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPattern(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

TEST(BoostTest, ReScoresAndReorders) {
  config::BoostConfig boost;
  boost.enabled = true;
  boost.penalties = {{"/tests/", 0.5f}};
  // The empty pattern matches every path, so 1.5 reaches all three results. s becomes 0.3 * 2 *
  // 1.5 = 0.9, t becomes 0.9 * 0.5 * 1.5 = 0.675 and o becomes 0.4 * 1.5 = 0.6, which moves s
  // ahead of t.
  boost.bonuses = {{"/src/", 2.0f}, {"", 1.5f}};
  auto got = ApplyBoost({MakeResult("t", "a/tests/x", 0.9f), MakeResult("s", "a/src/y", 0.3f),
                         MakeResult("o", "z", 0.4f)},
                        boost);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chunk.id, "s");
  EXPECT_FLOAT_EQ(got[0].score, 0.3f * 2.0f * 1.5f);
  EXPECT_EQ(got[1].chunk.id, "t");
  EXPECT_FLOAT_EQ(got[1].score, 0.9f * 0.5f * 1.5f);
  EXPECT_EQ(got[2].chunk.id, "o");
  EXPECT_FLOAT_EQ(got[2].score, 0.4f * 1.5f);
}

TEST(BoostTest, DisabledKeepsOrderAndScores) {
  config::BoostConfig boost = config::DefaultConfig().search.boost;
  boost.enabled = false;
  // Deliberately not sorted: a disabled boost must not even re-sort.
  auto got = ApplyBoost({MakeResult("a", "a/tests/x", 0.1f), MakeResult("b", "b", 0.9f)}, boost);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].chunk.id, "a");
  // Compared exactly, because the path contains "/tests/" and any applied factor would change the
  // value.
  EXPECT_EQ(got[0].score, 0.1f);
  EXPECT_EQ(got[1].chunk.id, "b");
}

TEST(BoostTest, NaNScoresSortLast) {
  config::BoostConfig boost;
  // With no rules set, only the sort can change the order. NaN compares false with everything, so
  // a plain greater-than would not be the strict weak ordering that std::sort requires; NaN must
  // land behind even a negative score.
  boost.enabled = true;
  auto got = ApplyBoost({MakeResult("n", "n", NAN), MakeResult("a", "a", 0.1f), MakeResult("m", "m", -0.5f)}, boost);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chunk.id, "a");
  EXPECT_EQ(got[1].chunk.id, "m");
  EXPECT_EQ(got[2].chunk.id, "n");
}

}  // namespace
}  // namespace quorix::search
