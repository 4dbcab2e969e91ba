// The per-language pattern tables behind the symbol index. Every supported
// language is a LanguagePatterns record: one ordered list of compiled
// expressions per kind of definition, plus one pattern for plain calls and one
// for member calls. What these expressions match is exactly what the index
// knows, so they are data, kept verbatim in patterns.cpp, and the matching
// helper below applies them with one fixed semantics.
//
// All tables are built once, before any command runs (a pattern that fails to
// compile aborts the program at start-up), and are immutable afterwards: they
// may be read from any number of threads without locking. RE2 objects are
// safe for concurrent matching.
#pragma once

#include <cstddef>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorix::trace {

struct LanguagePatterns {
  std::string extension;  // the extension the record was written for (".go")
  std::string language;   // language key copied into every symbol ("go")
  std::vector<const re2::RE2*> functions;   // group 1: name
  std::vector<const re2::RE2*> methods;     // group 1: name (go: 1 receiver, 2 name)
  std::vector<const re2::RE2*> classes;     // group 1: name
  std::vector<const re2::RE2*> interfaces;  // group 1: name
  std::vector<const re2::RE2*> types;       // group 1: name
  const re2::RE2* function_call = nullptr;  // group 1: called name; may be absent
  const re2::RE2* method_call = nullptr;    // group 1: called name; may be absent
};

// Extension (lower case, with the dot) -> record. 18 entries, 13 distinct
// records; several extensions share one record object (".h" is the C record).
const std::map<std::string, const LanguagePatterns*>& LanguagePatternTable();

// Language key -> names never recorded as plain calls. 11 sets.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& LanguageKeywords();

// True when `language` has a keyword set and `name` is in it (exact,
// case-sensitive); false for a language without a set.
bool IsKeyword(std::string_view language, std::string_view name);

// The extension of a path as the tables key it: from the last "." of the final
// path element (a dot in a directory name does not count) to the end, lower
// case; empty when the final element has no dot.
std::string PathExtension(std::string_view path);

// The record for a file path, or nullptr when its extension is not listed.
const LanguagePatterns* FindLanguagePatterns(std::string_view path);

// One match of a pattern: byte offsets of the whole match and of every
// capture group; a group that took no part has start == end == kNoPos.
struct PatternMatch {
  static constexpr size_t kNoPos = static_cast<size_t>(-1);
  static constexpr size_t kMaxGroups = 8;
  size_t start = 0;
  size_t end = 0;
  size_t group_count = 0;  // capture groups the pattern has (capped at kMaxGroups)
  std::array<std::pair<size_t, size_t>, kMaxGroups> groups{};  // [0] is group 1

  // Whether capture group i (1-based) took part in the match.
  bool HasGroup(size_t i) const { return i >= 1 && i <= group_count && groups[i - 1].first != kNoPos; }
  std::string_view Group(std::string_view content, size_t i) const {
    if (!HasGroup(i)) return {};
    return content.substr(groups[i - 1].first, groups[i - 1].second - groups[i - 1].first);
  }
};

// Every match of `re` over the whole content: successive non-overlapping
// leftmost-first matches from the start to the end, each search resuming
// where the previous match ended (the text before it still counts for "^"
// and "\b"). The content is taken as bytes; invalid UTF-8 is matched like
// any other non-ASCII byte (a negated class accepts it, "\w" does not), the
// way a UTF-8 engine treats each invalid byte as one replacement character.
void ForEachMatch(const re2::RE2& re, std::string_view content, const std::function<void(const PatternMatch&)>& fn);
std::vector<PatternMatch> FindAllMatches(const re2::RE2& re, std::string_view content);

// Compiles a pattern with the options the tables use. Exposed so tests can
// check the matching semantics on hand-written expressions; returns nullptr
// and sets *error when it does not compile.
std::unique_ptr<re2::RE2> CompilePattern(std::string_view pattern, std::string* error);

}  // namespace quorix::trace
