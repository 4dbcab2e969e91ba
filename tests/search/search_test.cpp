/*
 * Runs the searcher against an in-memory store and embedder to check the whole path of a query:
 * embed the text, fetch twice as many candidates as wanted, optionally fuse them with a text
 * search, boost by path, then cut to the limit. The fakes record the calls, so the tests can check
 * what was asked of them as well as what came back. Each test builds its own fakes because those
 * records accumulate.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes.h"

namespace quorix::search {
namespace {

using testing::FakeEmbedder;
using testing::FakeStore;
using testing::MakeChunk;
using testing::MakeResult;

std::vector<std::string> Ids(const std::vector<store::SearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.chunk.id);
  return ids;
}

// A default-constructed config, not the DefaultConfig() that brings the boost rules. It must also
// leave hybrid search off: the limit test expects no GetAllChunks call with it.
config::SearchConfig NoBoost() { return config::SearchConfig{}; }

TEST(SearcherTest, AsksStoreForTwiceTheLimit) {
  struct Case {
    int64_t limit;
    int64_t asked;
    size_t returned;
  };
  // Twice the limit is fetched so that boosting can lift a result from below the cut. Doubling has
  // to stop at the largest int64_t, since signed overflow is undefined, and a negative limit must
  // reach the store as 0.
  const Case cases[] = {
      {1, 2, 1},
      {3, 6, 3},
      {10, 20, 5},  // the store holds only five
      {0, 0, 0},    // the local store reads 0 as "all"; the cut leaves none
      {-4, 0, 0},   // negative behaves as 0
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 5},
  };
  for (const auto& c : cases) {
    FakeStore store;
    for (int i = 0; i < 5; i++) store.results.push_back(MakeResult("c" + std::to_string(i), "f", 1 - 0.1f * i));
    FakeEmbedder emb;
    auto got = NewSearcher(&store, &emb, NoBoost()).Search(core::Context::Background(), "query", c.limit);
    ASSERT_TRUE(got.ok()) << c.limit;
    // Comparing the whole list also proves that the store was searched exactly once.
    EXPECT_EQ(store.search_limits, std::vector<int64_t>{c.asked}) << c.limit;
    EXPECT_EQ(got->size(), c.returned) << c.limit;
    EXPECT_EQ(store.all_chunks_calls, 0);
  }
}

TEST(SearcherTest, EmbedsQueryOnceAndSearchesWithItsVector) {
  FakeStore store;
  FakeEmbedder emb;
  // Three components, although the fake's Dimensions() says 2: the vector must reach the store as
  // the embedder returned it.
  emb.vector = {0.25f, -1, 3};
  // The surrounding spaces and the tab must reach the embedder too, so the query may not be
  // trimmed or normalized on the way.
  auto got = NewSearcher(&store, &emb, NoBoost()).Search(core::Context::Background(), "  Wie geht's?\t", 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(emb.texts, std::vector<std::string>{"  Wie geht's?\t"});
  ASSERT_EQ(store.search_queries.size(), 1u);
  EXPECT_EQ(store.search_queries[0], emb.vector);
}

TEST(SearcherTest, ErrorsPassThroughUnchanged) {
  const core::Error embed_err = core::Error::New("Ollama returned status 500: boom");
  const core::Error store_err = core::Error::New("qdrant: limit must be positive");
  struct Case {
    std::string name;
    bool hybrid, fail_embed, fail_search, fail_all;
    core::Error want;
  };
  // Hybrid search depends on two store calls, so each is made to fail on its own; an error from
  // either ends the search with no partial list.
  const Case cases[] = {
      {"embed", false, true, false, false, embed_err},
      {"store search", false, false, true, false, store_err},
      {"hybrid search", true, false, true, false, store_err},
      {"hybrid all chunks", true, false, false, true, store_err},
  };
  for (const auto& c : cases) {
    FakeStore store;
    FakeEmbedder emb;
    if (c.fail_embed) emb.error = embed_err;
    if (c.fail_search) store.search_error = store_err;
    if (c.fail_all) store.all_chunks_error = store_err;
    config::SearchConfig cfg;
    cfg.hybrid.enabled = c.hybrid;
    auto got = NewSearcher(&store, &emb, cfg).Search(core::Context::Background(), "q", 5);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want.message()) << c.name;
    // The store records a limit even for failing calls, so an empty list shows that a failed
    // embedding stops the search before the store is asked.
    if (c.fail_embed) { EXPECT_TRUE(store.search_limits.empty()) << c.name; }
  }
}

TEST(SearcherTest, BoostsBeforeTheCut) {
  FakeStore store;
  // Limit 2 fetches all four. Boosting gives src 0.49 * 1.1 = 0.539, ahead of plain at 0.5, while
  // test drops to 0.225. Cutting first would have kept test and plain and lost src.
  store.results = {MakeResult("test", "pkg/tests/a_test.go", 0.9f), MakeResult("plain", "b.go", 0.5f),
                   MakeResult("src", "x/src/c.go", 0.49f), MakeResult("low", "d.go", 0.1f)};
  FakeEmbedder emb;
  // The test file falls from first to below the cut: 0.9 * 0.25 = 0.225.
  auto got = NewSearcher(&store, &emb, config::DefaultConfig().search).Search(core::Context::Background(), "q", 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"src", "plain"}));
  EXPECT_FLOAT_EQ((*got)[0].score, 0.49f * 1.1f);
}

TEST(SearcherTest, BoostDisabledKeepsStoreOrder) {
  FakeStore store;
  // The scores are deliberately out of order, so any re-sort would put b first.
  store.results = {MakeResult("a", "a/tests/x", 0.2f), MakeResult("b", "b/src/y", 0.9f), MakeResult("c", "c", 0.5f)};
  FakeEmbedder emb;
  config::SearchConfig cfg = config::DefaultConfig().search;
  cfg.boost.enabled = false;
  auto got = NewSearcher(&store, &emb, cfg).Search(core::Context::Background(), "q", 3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SearcherTest, HybridFusesVectorAndTextLists) {
  struct Case {
    // The k put into the config, next to the one the scores must show. Zero, negative and NaN fall
    // back to 60, while 10 is kept. NaN needs care because a check such as k <= 0 is false for it.
    float k;
    float want_k;
  };
  for (const Case c : {Case{60, 60}, Case{0, 60}, Case{-5, 60}, Case{NAN, 60}, Case{10, 10}}) {
    FakeStore store;
    // These copies have empty content, unlike the chunk with id "both" below, which is how the
    // test can tell which copy survives the fusion.
    store.results = {MakeResult("v0", "v0", 0.9f), MakeResult("both", "both", 0.8f)};
    store.chunks = {MakeChunk("both", "both", "func Handler()"), MakeChunk("t1", "t1", "handler"),
                    MakeChunk("other", "other", "nothing")};
    FakeEmbedder emb;
    config::SearchConfig cfg;
    cfg.hybrid.enabled = true;
    cfg.hybrid.k = c.k;
    auto got = NewSearcher(&store, &emb, cfg).Search(core::Context::Background(), "HANDLER", 5);
    ASSERT_TRUE(got.ok()) << c.k;
    // Twice the limit of 5 applies in hybrid mode as well.
    EXPECT_EQ(store.search_limits, std::vector<int64_t>{10});
    EXPECT_EQ(store.all_chunks_calls, 1);
    // both: vector rank 1 + text rank 0; v0: vector rank 0; t1: text rank 1.
    ASSERT_EQ(Ids(*got), (std::vector<std::string>{"both", "v0", "t1"})) << c.k;
    const float k = c.want_k;
    // With k = 60 this is 1/62 + 1/61, about 0.0325, against 1/61 for v0 and 1/62 for t1. Ranks
    // count from 0, hence the extra 1. The comparison is exact, so the sums must be done in 32-bit
    // floats.
    EXPECT_EQ((*got)[0].score, 1.0f / (1 + k + 1) + 1.0f / (0 + k + 1)) << c.k;
    EXPECT_EQ((*got)[1].score, 1.0f / (k + 1)) << c.k;
    EXPECT_EQ((*got)[2].score, 1.0f / (1 + k + 1)) << c.k;
    // The fused result carries the text list's copy of the chunk.
    EXPECT_EQ((*got)[0].chunk.content, "func Handler()");
  }
}

TEST(SearcherTest, HybridWithoutTokensGivesVectorOrderWithFusionScores) {
  FakeStore store;
  store.results = {MakeResult("a", "a", 0.9f), MakeResult("b", "b", 0.7f)};
  // One-letter words are dropped as tokens, so the text list is empty even though chunk a contains
  // the query literally. The scores are still fusion scores, 1/61 and 1/62, and not the store's
  // 0.9 and 0.7.
  store.chunks = {MakeChunk("a", "a", "x y z"), MakeChunk("b", "b", "x")};
  FakeEmbedder emb;
  config::SearchConfig cfg;
  cfg.hybrid.enabled = true;
  cfg.hybrid.k = 60;
  auto got = NewSearcher(&store, &emb, cfg).Search(core::Context::Background(), "x y z", 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(Ids(*got), (std::vector<std::string>{"a", "b"}));
  EXPECT_NEAR((*got)[0].score, 0.0163934f, 1e-7);
  EXPECT_NEAR((*got)[1].score, 1.0f / 62.0f, 1e-7);
}

TEST(SearcherTest, HybridCutsFusedListToCandidateCount) {
  FakeStore store;
  FakeEmbedder emb;
  // All six match equally and share path and line, so they keep their stored order and t0 stays
  // first. The store has no vector results, so the fused list comes from the text search alone.
  for (int i = 0; i < 6; i++) store.chunks.push_back(MakeChunk("t" + std::to_string(i), "f", "needle"));
  config::SearchConfig cfg;
  cfg.hybrid.enabled = true;
  Searcher s = NewSearcher(&store, &emb, cfg);
  // Called directly to see the list before the final cut: 4 is the candidate count, and it trims
  // the six matches to four.
  auto fused = s.hybridSearch(core::Context::Background(), "needle", {1, 0}, 4);
  ASSERT_TRUE(fused.ok());
  EXPECT_EQ(fused->size(), 4u);
  // Limit 1 asks for two candidates, and the last cut then leaves one.
  auto final = s.Search(core::Context::Background(), "needle", 1);
  ASSERT_TRUE(final.ok());
  EXPECT_EQ(Ids(*final), std::vector<std::string>{"t0"});
}

}  // namespace
}  // namespace quorix::search
