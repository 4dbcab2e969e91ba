// The printed forms of search results: the text report for people, and the
// JSON and compact JSON arrays and the JSON error record for agents. They
// build strings so the command line and the MCP server print the same bytes
// and tests can compare them whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace quorix::search {

// The JSON array of results, in order, indented by two spaces per level,
// without a trailing newline; "[]" when empty. Each record holds "file_path",
// "start_line", "end_line", "score" and, with `with_content`, "content" (the
// stored chunk content, header line included). The MCP search tool's text.
void AppendResultsJSON(std::string* out, const std::vector<store::SearchResult>& results, bool with_content);

// What `search --json` prints: the full array and a newline.
std::string FormatSearchJSON(const std::vector<store::SearchResult>& results);
// What `search --json --compact` prints: the array without contents and a
// newline.
std::string FormatSearchCompactJSON(const std::vector<store::SearchResult>& results);
// The error record {"error": message} and a newline.
std::string FormatSearchError(std::string_view message);

// The text report: "No results found.\n", or a "Found N results for: <quoted
// query>" heading and one block per result showing up to 15 lines of the
// chunk's text (the "File: " header of the stored content left out),
// numbered from the chunk's start line.
std::string FormatSearchText(std::string_view query, const std::vector<store::SearchResult>& results);

// Lines of content shown per result in the text report.
inline constexpr size_t kTextMaxLines = 15;

}  // namespace quorix::search
