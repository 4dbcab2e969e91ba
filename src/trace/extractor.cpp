#include "trace/extractor.h"

#include <re2/re2.h>

#include <algorithm>
#include <numeric>

namespace quorix::trace {

namespace {

// Unicode white space as the trimming of signatures and contexts knows it:
// the ASCII spaces plus U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. Returns the byte length of the space
// starting (or, with `backward`, ending) at the edge of `s`, 0 when none.
size_t LeadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;                                      // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
      return e >= 0x80 ? 3 : 0;                                                             // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t TrailingSpaceLen(std::string_view s) {
  for (size_t len : {1, 2, 3}) {
    if (s.size() < len) break;
    std::string_view tail = s.substr(s.size() - len);
    // Only a sequence that starts a character can be the last character.
    if (len > 1 && (static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    if (LeadingSpaceLen(tail) == len) return len;
  }
  return 0;
}

std::string_view TrimSpaceView(std::string_view s) {
  while (size_t n = LeadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

// Offsets of every "\n", for line numbers by binary search.
class LineIndex {
 public:
  explicit LineIndex(std::string_view content) {
    for (size_t i = content.find('\n'); i != std::string_view::npos; i = content.find('\n', i + 1)) {
      newlines_.push_back(i);
    }
  }
  int64_t CountLines(size_t offset) const {
    return static_cast<int64_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) - newlines_.begin()) +
           1;
  }
  // The content split at every "\n" (a final empty line after a trailing
  // "\n" included).
  std::vector<std::string_view> Lines(std::string_view content) const {
    std::vector<std::string_view> lines;
    lines.reserve(newlines_.size() + 1);
    size_t start = 0;
    for (size_t nl : newlines_) {
      lines.push_back(content.substr(start, nl - start));
      start = nl + 1;
    }
    lines.push_back(content.substr(start));
    return lines;
  }

 private:
  std::vector<size_t> newlines_;
};

size_t BraceScanEnd(std::string_view content, size_t match_end) {
  size_t i = match_end;
  int64_t depth = 0;
  if (match_end > 0 && content[match_end - 1] == '{') depth = 1;
  char quote = 0;  // the character that opened the current string, 0 outside
  const size_t n = content.size();
  for (; i < n; i++) {
    char ch = content[i];
    if (quote != 0) {
      if (ch == quote && content[i - 1] != '\\') quote = 0;
      continue;
    }
    switch (ch) {
      case '"':
      case '\'':
      case '`':
        quote = ch;
        break;
      case '{':
        depth++;
        break;
      case '}':
        depth--;
        if (depth == 0) return i + 1;
        break;
      default:
        break;
    }
  }
  return n;
}

size_t IndentationEnd(std::string_view content, size_t match_end) {
  // The line holding the match end gives the base indentation.
  size_t line_start = 0;
  if (match_end > 0) {
    size_t nl = content.rfind('\n', match_end - 1);
    line_start = nl == std::string_view::npos ? 0 : nl + 1;
  }
  size_t line_end = content.find('\n', line_start);
  if (line_end == std::string_view::npos) return content.size();
  const int base = GetIndentation(content.substr(line_start, line_end - line_start));
  size_t start = line_end + 1;
  while (true) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!TrimSpaceView(line).empty() && GetIndentation(line) <= base) return start;
    if (end == std::string_view::npos) return content.size();
    start = end + 1;
  }
}

bool IsBraceLanguage(std::string_view language) {
  return language == "go" || language == "c" || language == "cpp" || language == "php" || language == "zig" ||
         language == "rust" || language == "javascript" || language == "typescript";
}

// The name a definition match yields for the kind of its list; empty when
// the match lacks the needed group.
struct DefinitionName {
  std::string_view name;
  std::string_view receiver;
};

DefinitionName MethodName(const PatternMatch& m, std::string_view content, std::string_view language) {
  DefinitionName out;
  if (language == "go") {
    if (m.HasGroup(1) && m.HasGroup(2)) {
      out.receiver = m.Group(content, 1);
      out.name = m.Group(content, 2);
    }
  } else if (m.HasGroup(1)) {
    out.name = m.Group(content, 1);
  }
  return out;
}

Symbol MakeSymbol(std::string_view name, const char* kind, const std::string& path, const LineIndex& lines,
                  std::string_view content, const PatternMatch& m, const LanguagePatterns& record) {
  Symbol s;
  s.name = std::string(name);
  s.kind = kind;
  s.file = path;
  s.line = lines.CountLines(m.start);
  s.signature = ExtractSignature(content, m.start, m.end);
  s.exported = IsExported(name, record.language);
  s.language = record.language;
  return s;
}

// Runs the function and method patterns once, producing the symbols of
// those kinds and/or the boundaries (either output may be null).
void ScanCallables(std::string_view content, const std::string& path, const LanguagePatterns& record,
                   const LineIndex& lines, std::vector<Symbol>* symbols, std::vector<FunctionBoundary>* boundaries) {
  auto add_boundary = [&](std::string_view name, const PatternMatch& m) {
    if (!boundaries) return;
    FunctionBoundary b;
    b.name = std::string(name);
    b.start_pos = m.start;
    b.end_pos = FindFunctionEnd(content, m.start, m.end, record.language);
    b.line = lines.CountLines(m.start);
    boundaries->push_back(std::move(b));
  };
  for (const re2::RE2* re : record.functions) {
    ForEachMatch(*re, content, [&](const PatternMatch& m) {
      if (!m.HasGroup(1)) return;
      std::string_view name = m.Group(content, 1);
      if (symbols) symbols->push_back(MakeSymbol(name, kKindFunction, path, lines, content, m, record));
      if (!name.empty()) add_boundary(name, m);
    });
  }
  for (const re2::RE2* re : record.methods) {
    ForEachMatch(*re, content, [&](const PatternMatch& m) {
      DefinitionName dn = MethodName(m, content, record.language);
      if (dn.name.empty()) return;
      if (symbols) {
        Symbol s = MakeSymbol(dn.name, kKindMethod, path, lines, content, m, record);
        s.receiver = std::string(dn.receiver);
        symbols->push_back(std::move(s));
      }
      add_boundary(dn.name, m);
    });
  }
}

void ScanOtherDefinitions(std::string_view content, const std::string& path, const LanguagePatterns& record,
                          const LineIndex& lines, std::vector<Symbol>* symbols) {
  const std::pair<const std::vector<const re2::RE2*>*, const char*> lists[] = {
      {&record.classes, kKindClass}, {&record.interfaces, kKindInterface}, {&record.types, kKindType}};
  for (const auto& entry : lists) {
    const char* kind = entry.second;
    for (const re2::RE2* re : *entry.first) {
      ForEachMatch(*re, content, [&](const PatternMatch& m) {
        if (!m.HasGroup(1)) return;
        symbols->push_back(MakeSymbol(m.Group(content, 1), kind, path, lines, content, m, record));
      });
    }
  }
}

std::vector<Reference> ScanCalls(std::string_view content, const std::string& path, const LanguagePatterns& record,
                                 const LineIndex& line_index, const std::vector<FunctionBoundary>& boundaries) {
  std::vector<Reference> refs;
  const std::vector<std::string_view> lines = line_index.Lines(content);
  const ContainingFunctionFinder finder(boundaries);
  auto add = [&](std::string_view name, size_t pos) {
    Reference r;
    r.symbol_name = std::string(name);
    r.file = path;
    r.line = line_index.CountLines(pos);
    r.context = GetLineContext(lines, r.line - 1, 0);
    long b = finder.Find(pos);
    r.caller_name = b >= 0 ? boundaries[b].name : kTopLevel;
    r.caller_file = path;
    r.caller_line = b >= 0 ? boundaries[b].line : 0;
    refs.push_back(std::move(r));
  };
  if (record.function_call) {
    ForEachMatch(*record.function_call, content, [&](const PatternMatch& m) {
      if (!m.HasGroup(1)) return;
      std::string_view name = m.Group(content, 1);
      if (IsKeyword(record.language, name)) return;
      add(name, m.start);
    });
  }
  if (record.method_call) {
    ForEachMatch(*record.method_call, content, [&](const PatternMatch& m) {
      if (!m.HasGroup(1)) return;
      add(m.Group(content, 1), m.start);
    });
  }
  return refs;
}

}  // namespace

// ---- building blocks ----

int64_t CountLines(std::string_view content, size_t offset) {
  offset = std::min(offset, content.size());
  return static_cast<int64_t>(std::count(content.begin(), content.begin() + static_cast<ptrdiff_t>(offset), '\n')) +
         1;
}

int GetIndentation(std::string_view line) {
  int width = 0;
  for (char ch : line) {
    if (ch == ' ') {
      width++;
    } else if (ch == '\t') {
      width += kTabWidth;
    } else {
      break;
    }
  }
  return width;
}

bool IsExported(std::string_view name, std::string_view language) {
  if (name.empty()) return false;
  if (language == "go") return name[0] >= 'A' && name[0] <= 'Z';
  if (language == "python") return name[0] != '_';
  return true;
}

std::string ExtractSignature(std::string_view content, size_t match_start, size_t match_end) {
  std::string_view text = content.substr(match_start, match_end - match_start);
  size_t nl = content.find('\n', match_start);
  if (nl != std::string_view::npos) {
    size_t n = nl - match_start;
    if (n >= 1 && n < kSignatureLineLimit) text = content.substr(match_start, n);
  }
  text = TrimSpaceView(text);
  if (text.size() > kSignatureLimit) return std::string(text.substr(0, kSignatureLimit)) + "...";
  return std::string(text);
}

std::string GetLineContext(const std::vector<std::string_view>& lines, int64_t index, int64_t radius) {
  const int64_t count = static_cast<int64_t>(lines.size());
  if (index < 0 || index >= count) return "";
  int64_t from = std::max<int64_t>(0, index - radius);
  int64_t to = std::min<int64_t>(count, index + radius + 1);
  std::string joined;
  for (int64_t i = from; i < to; i++) {
    if (i > from) joined += '\n';
    joined.append(lines[i]);
  }
  if (joined.size() > kContextLimit) {
    joined.resize(kContextLimit);
    joined += "...";
  }
  return std::string(TrimSpaceView(joined));
}

size_t FindFunctionEnd(std::string_view content, size_t match_start, size_t match_end, std::string_view language) {
  if (IsBraceLanguage(language)) return BraceScanEnd(content, match_end);
  if (language == "python") return IndentationEnd(content, match_end);
  return content.size();
}

std::vector<FunctionBoundary> BuildFunctionBoundaries(std::string_view content, const LanguagePatterns& record) {
  std::vector<FunctionBoundary> boundaries;
  LineIndex lines(content);
  ScanCallables(content, "", record, lines, nullptr, &boundaries);
  return boundaries;
}

long FindContainingFunction(const std::vector<FunctionBoundary>& boundaries, size_t offset) {
  long best = -1;
  for (size_t i = 0; i < boundaries.size(); i++) {
    const FunctionBoundary& b = boundaries[i];
    if (b.start_pos <= offset && offset < b.end_pos) {
      if (best < 0 || b.start_pos > boundaries[best].start_pos) best = static_cast<long>(i);
    }
  }
  return best;
}

ContainingFunctionFinder::ContainingFunctionFinder(const std::vector<FunctionBoundary>& boundaries) {
  order_.resize(boundaries.size());
  std::iota(order_.begin(), order_.end(), size_t{0});
  // By start; among equal starts the earliest boundary last, so that the
  // rightmost qualifying entry is the innermost and, on a tie, the first.
  std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    if (boundaries[a].start_pos != boundaries[b].start_pos) return boundaries[a].start_pos < boundaries[b].start_pos;
    return a > b;
  });
  starts_.reserve(order_.size());
  for (size_t i : order_) starts_.push_back(boundaries[i].start_pos);
  size_ = 1;
  while (size_ < order_.size()) size_ <<= 1;
  tree_.assign(2 * size_, 0);
  for (size_t i = 0; i < order_.size(); i++) tree_[size_ + i] = boundaries[order_[i]].end_pos;
  for (size_t i = size_ - 1; i >= 1; i--) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);
}

long ContainingFunctionFinder::Descend(size_t node, size_t lo, size_t hi, size_t last, size_t offset) const {
  if (lo > last || tree_[node] <= offset) return -1;
  if (hi - lo == 1) return static_cast<long>(lo);
  size_t mid = lo + (hi - lo) / 2;
  long r = Descend(2 * node + 1, mid, hi, last, offset);
  if (r >= 0) return r;
  return Descend(2 * node, lo, mid, last, offset);
}

long ContainingFunctionFinder::Find(size_t offset) const {
  if (order_.empty()) return -1;
  // Entries [0, k) start at or before the offset.
  size_t k = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  if (k == 0) return -1;
  long pos = Descend(1, 0, size_, k - 1, offset);
  return pos < 0 ? -1 : static_cast<long>(order_[pos]);
}

// ---- RegexExtractor ----

RegexExtractor::RegexExtractor() : patterns_(&LanguagePatternTable()) {}

RegexExtractor NewRegexExtractor() { return RegexExtractor(); }

const LanguagePatterns* RegexExtractor::Lookup(std::string_view path) const {
  std::string ext = PathExtension(path);
  auto it = patterns_->find(ext);
  return it == patterns_->end() ? nullptr : it->second;
}

core::Result<std::vector<Symbol>> RegexExtractor::ExtractSymbols(const core::Context&, const std::string& path,
                                                                 std::string_view content) const {
  std::vector<Symbol> symbols;
  const LanguagePatterns* record = Lookup(path);
  if (!record) return symbols;
  LineIndex lines(content);
  ScanCallables(content, path, *record, lines, &symbols, nullptr);
  ScanOtherDefinitions(content, path, *record, lines, &symbols);
  return symbols;
}

core::Result<std::vector<Reference>> RegexExtractor::ExtractReferences(const core::Context&, const std::string& path,
                                                                       std::string_view content) const {
  const LanguagePatterns* record = Lookup(path);
  if (!record) return std::vector<Reference>{};
  LineIndex lines(content);
  std::vector<FunctionBoundary> boundaries;
  ScanCallables(content, path, *record, lines, nullptr, &boundaries);
  return ScanCalls(content, path, *record, lines, boundaries);
}

core::Result<Extraction> RegexExtractor::ExtractAll(const core::Context&, const std::string& path,
                                                    std::string_view content) const {
  Extraction out;
  const LanguagePatterns* record = Lookup(path);
  if (!record) return out;
  LineIndex lines(content);
  std::vector<FunctionBoundary> boundaries;
  ScanCallables(content, path, *record, lines, &out.symbols, &boundaries);
  ScanOtherDefinitions(content, path, *record, lines, &out.symbols);
  out.references = ScanCalls(content, path, *record, lines, boundaries);
  return out;
}

}  // namespace quorix::trace
