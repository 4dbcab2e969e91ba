// The file-name extensions whose files are indexed. Shared by the scanner
// and the file watcher.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorix::indexer {

// Lower case with the leading dot (".go", ".r"). 56 entries.
const std::unordered_set<std::string>& supportedExtensions();

// The table behind supportedExtensions(), in its written order (for the
// test of its invariants).
std::span<const char* const> supportedExtensionTable();

// The extension of `path`: from the last "." of its last element to the end
// (".env" for a file named ".env"); "" when the element has no dot.
std::string fileExtension(std::string_view path);

// Whether the lower-cased extension of `path` is in supportedExtensions(),
// so "main.GO" and "analysis.R" count.
bool IsSupportedFile(std::string_view path);

}  // namespace quorix::indexer
