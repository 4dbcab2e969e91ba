// The one ordering every ranking step of the package uses.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "store/store.h"

namespace quorix::search::internal {

// Highest score first; equal scores keep their incoming order. A NaN score
// (a zero vector somewhere upstream) sorts last instead of breaking the
// strict weak ordering the sort needs.
inline void SortByScore(std::vector<store::SearchResult>* results) {
  auto key = [](float s) { return std::isnan(s) ? -INFINITY : s; };
  std::stable_sort(results->begin(), results->end(),
                   [&](const store::SearchResult& a, const store::SearchResult& b) {
                     return key(a.score) > key(b.score);
                   });
}

}  // namespace quorix::search::internal
