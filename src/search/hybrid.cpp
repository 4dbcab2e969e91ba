#include "search/hybrid.h"

#include <string.h>

#include <unordered_map>
#include <utility>

#include "core/strings.h"
#include "search/lower.h"
#include "search/rank.h"

namespace quorix::search {

std::vector<std::string> tokenize(std::string_view text) {
  std::string lower = ToLower(text);
  std::vector<std::string> tokens;
  size_t i = 0, start = 0;
  bool in_token = false;
  auto flush = [&](size_t end) {
    if (in_token && end - start >= 2) tokens.emplace_back(lower.substr(start, end - start));
    in_token = false;
  };
  while (i < lower.size()) {
    size_t len;
    char32_t cp = core::DecodeRune(lower, i, &len);
    if (IsUnicodeSpace(cp)) {
      flush(i);
    } else if (!in_token) {
      in_token = true;
      start = i;
    }
    i += len;
  }
  flush(lower.size());
  return tokens;
}

namespace {

void CutTo(std::vector<store::SearchResult>* results, int64_t limit) {
  if (limit > 0 && results->size() > static_cast<uint64_t>(limit)) results->resize(static_cast<size_t>(limit));
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::vector<store::SearchResult> TextSearch(const core::Context&, std::vector<store::Chunk> chunks,
                                            std::string_view query, int64_t limit) {
  std::vector<std::string> tokens = tokenize(query);
  std::vector<store::SearchResult> results;
  if (tokens.empty()) return results;

  // Each distinct token is looked up once and counts as often as it occurs
  // in the query.
  std::vector<std::pair<std::string, int>> distinct;
  for (auto& t : tokens) {
    bool seen = false;
    for (auto& d : distinct) {
      if (d.first == t) {
        d.second++;
        seen = true;
        break;
      }
    }
    if (!seen) distinct.emplace_back(std::move(t), 1);
  }
  const float total = static_cast<float>(tokens.size());

  std::string lower;  // reused across chunks
  for (auto& chunk : chunks) {
    lower.clear();
    AppendLower(&lower, chunk.content);
    int count = 0;
    for (const auto& [token, times] : distinct) {
      if (Contains(lower, token)) count += times;
    }
    if (count == 0) continue;
    store::SearchResult r;
    r.chunk = std::move(chunk);
    r.score = static_cast<float>(count) / total;
    results.push_back(std::move(r));
  }
  internal::SortByScore(&results);
  CutTo(&results, limit);
  return results;
}

std::vector<store::SearchResult> ReciprocalRankFusion(float k, int64_t limit,
                                                      std::vector<std::vector<store::SearchResult>> lists) {
  std::vector<store::SearchResult> fused;
  std::unordered_map<std::string, size_t> index;  // chunk id -> position in fused
  for (auto& list : lists) {
    for (size_t r = 0; r < list.size(); r++) {
      // Evaluated step by step in floats: ((r + k) + 1), then the quotient.
      float denom = static_cast<float>(r) + k;
      denom = denom + 1.0f;
      float add = 1.0f / denom;
      auto& result = list[r];
      auto [it, inserted] = index.try_emplace(result.chunk.id, fused.size());
      if (inserted) {
        store::SearchResult f;
        f.chunk = std::move(result.chunk);
        f.score = add;
        fused.push_back(std::move(f));
      } else {
        auto& f = fused[it->second];
        f.score += add;
        f.chunk = std::move(result.chunk);
      }
    }
  }
  internal::SortByScore(&fused);
  CutTo(&fused, limit);
  return fused;
}

}  // namespace quorix::search
