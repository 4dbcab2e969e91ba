#include "search/search.h"

#include <limits>
#include <utility>

#include "search/boost.h"
#include "search/hybrid.h"

namespace quorix::search {

Searcher::Searcher(store::VectorStore* store, embedder::Embedder* embedder, config::SearchConfig cfg)
    : store_(store), embedder_(embedder), cfg_(std::move(cfg)) {}

Searcher NewSearcher(store::VectorStore* store, embedder::Embedder* embedder, const config::SearchConfig& cfg) {
  return Searcher(store, embedder, cfg);
}

core::Result<std::vector<store::SearchResult>> Searcher::Search(const core::Context& ctx, std::string_view query,
                                                                int64_t limit) const {
  // A negative limit means "nothing", like 0; the doubled count saturates
  // instead of overflowing for absurdly large limits.
  if (limit < 0) limit = 0;
  const int64_t candidates =
      limit > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max() : 2 * limit;

  auto vec = embedder_->Embed(ctx, std::string(query));
  if (!vec.ok()) return vec.error();

  auto found = cfg_.hybrid.enabled ? hybridSearch(ctx, query, *vec, candidates) : store_->Search(ctx, *vec, candidates);
  if (!found.ok()) return found.error();

  std::vector<store::SearchResult> results = ApplyBoost(std::move(found).value(), cfg_.boost);
  if (results.size() > static_cast<uint64_t>(limit)) results.resize(static_cast<size_t>(limit));
  return results;
}

core::Result<std::vector<store::SearchResult>> Searcher::hybridSearch(const core::Context& ctx,
                                                                      std::string_view query,
                                                                      const std::vector<float>& vector,
                                                                      int64_t n) const {
  auto by_vector = store_->Search(ctx, vector, n);
  if (!by_vector.ok()) return by_vector.error();
  auto by_text = TextSearchStore(ctx, store_, query, n);
  if (!by_text.ok()) return by_text.error();

  const float k = cfg_.hybrid.k > 0 ? cfg_.hybrid.k : kDefaultRRFK;
  std::vector<std::vector<store::SearchResult>> lists;
  lists.push_back(std::move(by_vector).value());
  lists.push_back(std::move(by_text).value());
  return ReciprocalRankFusion(k, n, std::move(lists));
}

}  // namespace quorix::search
