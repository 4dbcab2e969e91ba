// Output steps of the `search` command, writing to standard output. The
// bytes come from search/output.h, which the MCP server shares.
#pragma once

#include <vector>

#include "core/error.h"
#include "store/store.h"

namespace quorix::cli {

// The full or compact JSON array and a newline; an error when standard
// output cannot be written.
core::Error outputSearchJSON(const std::vector<store::SearchResult>& results);
core::Error outputSearchCompactJSON(const std::vector<store::SearchResult>& results);
// The {"error": ...} record of a failed search; always succeeds.
core::Error outputSearchError(const core::Error& err);

}  // namespace quorix::cli
