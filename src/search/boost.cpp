/*
 * Rescales search scores by path rules and sorts again. ApplyBoost multiplies each score by the
 * factor computeBoostFactor builds from the rules that matchesPattern finds in the path.
 */
#include "search/boost.h"

#include "search/rank.h"

namespace quorix::search {

bool matchesPattern(std::string_view path, std::string_view pattern) {
  return path.find(pattern) != std::string_view::npos;
}

float computeBoostFactor(std::string_view path, const config::BoostConfig& boost) {
  float factor = 1.0f;
  // Matches accumulate: a path hit by a 0.5 penalty and a 1.5 bonus gets 0.75.
  for (const auto& rule : boost.penalties) {
    if (matchesPattern(path, rule.pattern)) factor *= rule.factor;
  }
  for (const auto& rule : boost.bonuses) {
    if (matchesPattern(path, rule.pattern)) factor *= rule.factor;
  }
  return factor;
}

std::vector<store::SearchResult> ApplyBoost(std::vector<store::SearchResult> results,
                                            const config::BoostConfig& boost) {
  if (!boost.enabled || results.empty()) return results;
  for (auto& r : results) r.score *= computeBoostFactor(r.chunk.file_path, boost);
  internal::SortByScore(&results);
  return results;
}

}  // namespace quorix::search
