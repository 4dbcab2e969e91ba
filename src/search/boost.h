// Path boosts: multiply each result's score by the factors of the rules whose
// pattern occurs in its file path, then re-rank.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"
#include "store/store.h"

namespace quorix::search {

// With boosting disabled or no results the list comes back untouched, order
// included. Otherwise every score is multiplied (in 32-bit floats) by
// computeBoostFactor of its chunk's path and the list is sorted by score,
// highest first; equal scores keep their incoming order, though callers must
// not rely on any tie order.
std::vector<store::SearchResult> ApplyBoost(std::vector<store::SearchResult> results,
                                            const config::BoostConfig& boost);

// 1 times the factor of every matching rule, penalties first and then
// bonuses, each list in order. The Enabled switch is not consulted here.
float computeBoostFactor(std::string_view path, const config::BoostConfig& boost);

// A plain, case-sensitive substring test on the path as stored (relative,
// with the platform's separator): no wildcards, no anchoring. An empty pattern
// matches every path, so "/src/" does not match "src/main.py".
bool matchesPattern(std::string_view path, std::string_view pattern);

}  // namespace quorix::search
