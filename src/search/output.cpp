#include "search/output.h"

#include <cmath>

#include "core/json.h"
#include "core/strings.h"

namespace quorix::search {

void AppendResultsJSON(std::string* out, const std::vector<store::SearchResult>& results, bool with_content) {
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : results) {
    w.BeginObject();
    w.Key("file_path").String(r.chunk.file_path);
    w.Key("start_line").Int(r.chunk.start_line);
    w.Key("end_line").Int(r.chunk.end_line);
    w.Key("score").Float32(r.score);
    if (with_content) w.Key("content").String(r.chunk.content);
    w.EndObject();
  }
  w.EndArray();
}

std::string FormatSearchJSON(const std::vector<store::SearchResult>& results) {
  std::string out;
  AppendResultsJSON(&out, results, true);
  out.push_back('\n');
  return out;
}

std::string FormatSearchCompactJSON(const std::vector<store::SearchResult>& results) {
  std::string out;
  AppendResultsJSON(&out, results, false);
  out.push_back('\n');
  return out;
}

std::string FormatSearchError(std::string_view message) {
  std::string out;
  core::JsonWriter w(&out);
  w.BeginObject().Key("error").String(message).EndObject();
  out.push_back('\n');
  return out;
}

namespace {

// A score to four decimals; NaN and the infinities spelled as people who
// read the other output forms of this program see them.
std::string FormatScore(float score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "+Inf" : "-Inf";
  return core::Sprintf("%.4f", static_cast<double>(score));
}

void AppendResultBlock(std::string* out, size_t number, const store::SearchResult& r) {
  const store::Chunk& c = r.chunk;
  *out += core::Sprintf("\u2500\u2500\u2500 Result %zu (score: %s) \u2500\u2500\u2500\n", number,
                        FormatScore(r.score).c_str());
  *out += "File: " + c.file_path + core::Sprintf(":%lld-%lld\n\n", static_cast<long long>(c.start_line),
                                                 static_cast<long long>(c.end_line));

  std::vector<std::string> lines = core::Split(c.content, "\n");
  // Stored content starts with a "File: <path>" header and an empty line;
  // the heading above already names the file.
  size_t skip = 0;
  if (!lines.empty() && core::HasPrefix(lines[0], "File: ")) skip = std::min<size_t>(2, lines.size());
  size_t remaining = lines.size() - skip;
  size_t shown = std::min(remaining, kTextMaxLines);
  for (size_t i = 0; i < shown; i++) {
    // Unsigned addition: a corrupt start line near the top of the range wraps
    // instead of overflowing.
    auto line_no = static_cast<long long>(static_cast<unsigned long long>(c.start_line) + i);
    *out += core::Sprintf("%4lld \u2502 ", line_no);
    *out += lines[skip + i];
    out->push_back('\n');
  }
  if (remaining > kTextMaxLines) {
    *out += core::Sprintf("     \u2502 ... (%zu more lines)\n", remaining - kTextMaxLines);
  }
  out->push_back('\n');
}

}  // namespace

std::string FormatSearchText(std::string_view query, const std::vector<store::SearchResult>& results) {
  if (results.empty()) return "No results found.\n";
  std::string out = core::Sprintf("Found %zu results for: ", results.size());
  out += core::Quote(query);
  out += "\n\n";
  for (size_t i = 0; i < results.size(); i++) AppendResultBlock(&out, i + 1, results[i]);
  return out;
}

}  // namespace quorix::search
