#include "search/hybrid.h"

#include <gtest/gtest.h>

#include <random>

#include "fakes.h"

namespace quorix::search {
namespace {

using testing::MakeChunk;
using testing::MakeResult;

std::vector<std::string> Ids(const std::vector<store::SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.chunk.id);
  return ids;
}

TEST(TokenizeTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"a b c", {}},
      {"Parse parse", {"parse", "parse"}},
      {"  go\tTo\r\nFOO  x ", {"go", "to", "foo"}},
      // Unicode white space splits; zero-width space does not.
      {"ab\xC2\xA0" "cd\xE2\x80\xA8" "ef\xE3\x80\x80gh\xE2\x80\x8Bij", {"ab", "cd", "ef", "gh\xE2\x80\x8Bij"}},
      // One accented letter is two bytes and makes a token; İ lower-cases to
      // the one byte "i" and is dropped.
      {"\xC3\x89 \xC4\xB0 \xD0\x96\xD0\xA3\xD0\x9A", {"\xC3\xA9", "\xD0\xB6\xD1\x83\xD0\xBA"}},
      // A broken byte is lower-cased to U+FFFD, three bytes.
      {"\xFF", {"\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.want) << "input: " << c.in;
}

TEST(TextSearchTest, ScoresShareOfTokens) {
  const std::vector<store::Chunk> chunks = {
      MakeChunk("none", "a.go", "nothing here"),
      MakeChunk("half", "b.go", "func parse() {}"),
      MakeChunk("upper", "c.go", "type PARSER struct{ Load }"),
      MakeChunk("both", "d.go", "parse then load"),
  };
  struct Case {
    std::string query;
    int64_t limit;
    std::vector<std::string> ids;
    std::vector<float> scores;
  };
  const Case cases[] = {
      {"Parse parse", 0, {"half", "upper", "both"}, {1, 1, 1}},
      {"parse LOAD", 0, {"upper", "both", "half"}, {1, 1, 0.5f}},
      {"parse LOAD", 2, {"upper", "both"}, {1, 1}},
      {"parse LOAD", -1, {"upper", "both", "half"}, {1, 1, 0.5f}},
      {"load load parse", 0, {"upper", "both", "half"}, {1, 1, 1.0f / 3.0f}},
      {"x y z", 0, {}, {}},
      {"zebra", 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = TextSearch(core::Context::Background(), chunks, c.query, c.limit);
    EXPECT_EQ(Ids(got), c.ids) << c.query << " limit " << c.limit;
    for (size_t i = 0; i < got.size() && i < c.scores.size(); i++) {
      EXPECT_FLOAT_EQ(got[i].score, c.scores[i]) << c.query << " #" << i;
    }
  }
}

// Equal shares are ranked by how often the words occur, then by path and
// line: the same order from both searches, whatever order the chunks come in.
TEST(TextSearchTest, TiesGoToMoreOccurrencesThenPathAndLine) {
  std::vector<store::Chunk> chunks = {
      MakeChunk("once", "z.go", "parse config"),
      MakeChunk("b-later", "b.go", "parse parse"),
      MakeChunk("thrice", "y.go", "Parse PARSE parser"),
      MakeChunk("b-first", "b.go", "parse, parse"),
      MakeChunk("a", "a.go", "reparse parse"),
  };
  chunks[1].start_line = 40;
  chunks[3].start_line = 1;
  const std::vector<std::string> want = {"thrice", "a", "b-first", "b-later", "once"};
  std::mt19937 rng(3);
  for (int round = 0; round < 6; round++) {
    EXPECT_EQ(Ids(TextSearch(core::Context::Background(), chunks, "parse", 0)), want) << "round " << round;
    testing::FakeStore fake;
    fake.chunks = chunks;
    for (int64_t limit : {0, 2, 4}) {
      auto got = TextSearchStore(core::Context::Background(), &fake, "parse", limit);
      ASSERT_TRUE(got.ok());
      std::vector<std::string> cut(want.begin(), want.begin() + (limit > 0 ? limit : want.size()));
      EXPECT_EQ(Ids(*got), cut) << "round " << round << " limit " << limit;
    }
    std::shuffle(chunks.begin(), chunks.end(), rng);
  }
  // A query word counted twice weighs its occurrences twice.
  const std::vector<store::Chunk> two = {MakeChunk("parses", "a.go", "load parse parse"),
                                         MakeChunk("loads", "b.go", "load load parse")};
  EXPECT_EQ(Ids(TextSearch(core::Context::Background(), two, "load load parse", 0)),
            (std::vector<std::string>{"loads", "parses"}));
}

TEST(TextSearchTest, MatchesAcrossScriptsAndKeepsContent) {
  const std::vector<store::Chunk> chunks = {
      MakeChunk("ru", "ru.txt", "File: ru.txt\n\n\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 world"),  // ПРИВЕТ
      MakeChunk("gr", "gr.txt", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"),                               // ΣΟΦΙΑ
  };
  auto got = TextSearch(core::Context::Background(), chunks, "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                        0);  // привет
  ASSERT_EQ(Ids(got), std::vector<std::string>{"ru"});
  EXPECT_EQ(got[0].chunk.content, chunks[0].content);  // the original, not the lower-cased copy
  EXPECT_EQ(Ids(TextSearch(core::Context::Background(), chunks, "\xCF\x83\xCE\xBF\xCF\x86", 0)),  // σοφ
            std::vector<std::string>{"gr"});
}

TEST(ReciprocalRankFusionTest, Figures) {
  // Exact figures in 32-bit floats: 1/61 + 1/61, 1/61, and 1/61 + 1/62.
  const float k = 60;
  auto both0 = ReciprocalRankFusion(k, 0, {{MakeResult("a", "a", 0.9f)}, {MakeResult("a", "a", 0.1f)}});
  ASSERT_EQ(both0.size(), 1u);
  EXPECT_EQ(both0[0].score, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_NEAR(both0[0].score, 0.0327869f, 1e-7);

  auto fused = ReciprocalRankFusion(
      k, 0, {{MakeResult("a", "a", 0.9f), MakeResult("b", "b", 0.8f)}, {MakeResult("c", "c", 1), MakeResult("a", "a", 1)}});
  // a at positions 0 and 1, c at position 0 of one list, b at position 1.
  ASSERT_EQ(Ids(fused), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_NEAR(fused[0].score, 0.0325225f, 1e-7);
  EXPECT_EQ(fused[0].score, 1.0f / 61.0f + 1.0f / 62.0f);
  EXPECT_NEAR(fused[1].score, 0.0163934f, 1e-7);
  EXPECT_EQ(fused[1].score, 1.0f / 61.0f);
  EXPECT_NEAR(fused[2].score, 0.0161290f, 1e-7);

  // Equal fused scores keep the order of first appearance.
  auto tie = ReciprocalRankFusion(k, 0, {{MakeResult("p", "p", 0)}, {MakeResult("q", "q", 0)}});
  EXPECT_EQ(Ids(tie), (std::vector<std::string>{"p", "q"}));
}

TEST(ReciprocalRankFusionTest, OrdersCutsAndKeepsLaterCopy) {
  auto fused = ReciprocalRankFusion(
      10, 2,
      {{MakeResult("x", "x", 0, "vector copy"), MakeResult("y", "y", 0), MakeResult("z", "z", 0)},
       {MakeResult("z", "z", 0), MakeResult("x", "x", 0, "text copy")}});
  // x: 1/11 + 1/12, z: 1/13 + 1/11, y: 1/12.
  ASSERT_EQ(Ids(fused), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(fused[0].chunk.content, "text copy");
  EXPECT_EQ(fused[0].score, 1.0f / 11.0f + 1.0f / 12.0f);

  EXPECT_TRUE(ReciprocalRankFusion(60, 0, {}).empty());
  EXPECT_EQ(ReciprocalRankFusion(60, 0, {{}, {MakeResult("q", "q", 0)}}).size(), 1u);
  EXPECT_EQ(ReciprocalRankFusion(60, -3, {{MakeResult("q", "q", 0), MakeResult("r", "r", 0)}}).size(), 2u);
}

}  // namespace
}  // namespace quorix::search

namespace quorix::search {
namespace {

// The block-wise substring test and count against the obvious ones, with
// needles at every offset of haystacks around the 16-byte block size, near
// misses that share the first and last bytes, and bytes above 0x7F.
TEST(ContainsTest, AgreesWithFind) {
  auto plain_count = [](const std::string& hay, const std::string& needle) {
    size_t count = 0;
    if (needle.empty()) return count;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) count++;
    return count;
  };
  std::mt19937 rng(7);
  const std::string alphabet = "ab\xC3\xA9";
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  int checked = 0;
  for (size_t n = 0; n <= 70; n++) {
    for (int rep = 0; rep < 20; rep++) {
      std::string hay = random_text(n);
      for (size_t m = 0; m <= 6 && m <= n + 1; m++) {
        std::string needle = random_text(m);
        EXPECT_EQ(internal::Contains(hay, needle), hay.find(needle) != std::string::npos)
            << "hay " << hay << " needle " << needle;
        EXPECT_EQ(internal::Count(hay, needle), plain_count(hay, needle)) << "hay " << hay << " needle " << needle;
        checked++;
        if (m <= n && n > 0) {
          size_t at = rng() % (n - m + 1);
          EXPECT_TRUE(internal::Contains(hay, hay.substr(at, m))) << "hay " << hay << " at " << at;
        }
      }
    }
  }
  EXPECT_GT(checked, 5000);
  EXPECT_FALSE(internal::Contains(std::string(40, 'a') + "xa", "axxa"));
  EXPECT_TRUE(internal::Contains(std::string(40, 'a') + "axxa", "axxa"));
  EXPECT_EQ(internal::Count(std::string(41, 'a'), "aa"), 20u);  // occurrences never overlap
}

}  // namespace
}  // namespace quorix::search

namespace quorix::search {
namespace {

// The in-place search over a store gives what the copying one gives over the
// same chunks, for every cut, and hands out no vectors.
TEST(TextSearchStoreTest, MatchesTextSearchOverTheSameChunks) {
  std::mt19937 rng(7);
  const char* words[] = {"parse", "config", "token", "login", "cache", "index", "Parse", "TOKEN"};
  std::vector<store::Chunk> chunks;
  for (int i = 0; i < 300; i++) {
    std::string text;
    for (int w = 0; w < 6; w++) text += std::string(words[rng() % 8]) + (rng() % 3 ? " " : "_");
    store::Chunk c = MakeChunk("c" + std::to_string(i), "f" + std::to_string(i % 17) + ".go", text);
    c.vector = {1, 2, 3};
    chunks.push_back(c);
  }
  testing::FakeStore fake;
  fake.chunks = chunks;
  for (int64_t limit : {0, 1, 3, 20, 299, 1000}) {
    for (const char* query : {"parse token", "cache cache login", "missing", ""}) {
      auto got = TextSearchStore(core::Context::Background(), &fake, query, limit);
      ASSERT_TRUE(got.ok());
      auto want = TextSearch(core::Context::Background(), chunks, query, limit);
      ASSERT_EQ(Ids(*got), Ids(want)) << query << " limit " << limit;
      for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ((*got)[i].score, want[i].score);
        EXPECT_TRUE((*got)[i].chunk.vector.empty());
        EXPECT_EQ((*got)[i].chunk.content, want[i].chunk.content);
      }
    }
  }
}

}  // namespace
}  // namespace quorix::search
