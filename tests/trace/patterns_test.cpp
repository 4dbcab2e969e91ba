/*
 * Checks the per-language regular expression tables, the keyword sets and the matching rules that
 * the expressions depend on. The table tests pin down which extensions exist, how many patterns
 * each list has, and which records or compiled patterns are shared, by comparing pointers. The
 * semantics tests compile small patterns through CompilePattern, run them with FindAllMatches and
 * turn the matches into short strings. The last test runs patterns from the real tables, chosen by
 * their position in a list, so reordering a list can break it.
 */
#include "trace/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

namespace quorix::trace {
namespace {

// One expected row for an extension. record_ext is the extension stored inside the record, which
// differs from ext where several extensions share one record, as .h does with .c.
struct RecordCounts {
  const char* ext;
  const char* language;
  const char* record_ext;
  size_t functions, methods, classes, interfaces, types;
};

const RecordCounts kCounts[] = {
    {".go", "go", ".go", 1, 1, 0, 1, 2},
    {".js", "javascript", ".js", 4, 2, 1, 0, 0},
    {".jsx", "javascript", ".jsx", 4, 2, 1, 0, 0},
    {".ts", "typescript", ".ts", 5, 2, 1, 1, 1},
    {".tsx", "typescript", ".tsx", 5, 2, 1, 1, 1},
    {".py", "python", ".py", 2, 2, 1, 0, 0},
    {".php", "php", ".php", 1, 1, 1, 1, 0},
    {".c", "c", ".c", 2, 0, 0, 0, 4},
    {".h", "c", ".c", 2, 0, 0, 0, 4},
    {".zig", "zig", ".zig", 2, 1, 0, 0, 6},
    {".rs", "rust", ".rs", 1, 1, 0, 1, 3},
    {".cpp", "cpp", ".cpp", 4, 3, 2, 0, 3},
    {".hpp", "cpp", ".cpp", 4, 3, 2, 0, 3},
    {".cc", "cpp", ".cpp", 4, 3, 2, 0, 3},
    {".cxx", "cpp", ".cpp", 4, 3, 2, 0, 3},
    {".hxx", "cpp", ".cpp", 4, 3, 2, 0, 3},
    {".java", "java", ".java", 0, 4, 4, 2, 1},
    {".cs", "csharp", ".cs", 0, 2, 3, 1, 0},
};

TEST(PatternTables, ExtensionTableHasEveryRecordWithItsCounts) {
  const auto& table = LanguagePatternTable();
  // Equal sizes together with a successful find for each row prove that the table holds exactly
  // these extensions.
  ASSERT_EQ(table.size(), std::size(kCounts));
  std::set<const LanguagePatterns*> records;
  for (const RecordCounts& c : kCounts) {
    SCOPED_TRACE(c.ext);
    auto it = table.find(c.ext);
    ASSERT_NE(it, table.end());
    const LanguagePatterns& r = *it->second;
    records.insert(&r);
    EXPECT_EQ(r.language, c.language);
    EXPECT_EQ(r.extension, c.record_ext);
    EXPECT_EQ(r.functions.size(), c.functions);
    EXPECT_EQ(r.methods.size(), c.methods);
    EXPECT_EQ(r.classes.size(), c.classes);
    EXPECT_EQ(r.interfaces.size(), c.interfaces);
    EXPECT_EQ(r.types.size(), c.types);
    EXPECT_NE(r.function_call, nullptr);
    EXPECT_NE(r.method_call, nullptr);
  }
  // Eighteen extensions lead to 13 records: .h shares the record of .c, and four more extensions
  // share that of .cpp, so 18 - 1 - 4 = 13. The set holds addresses, so .js and .jsx count as two
  // although their lists are equal.
  EXPECT_EQ(records.size(), 13u);
}

// The lists hold RE2 pointers, so equality here means the very same compiled objects, not just
// equal pattern texts.
TEST(PatternTables, SharedListsAreTheSameCompiledPatterns) {
  const auto& t = LanguagePatternTable();
  const LanguagePatterns& js = *t.at(".js");
  const LanguagePatterns& ts = *t.at(".ts");
  const LanguagePatterns& jsx = *t.at(".jsx");
  const LanguagePatterns& tsx = *t.at(".tsx");
  // TypeScript has five function patterns; the first four are JavaScript's in the same order, and
  // the fifth is its own.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(ts.functions[i], js.functions[i]) << i;
  EXPECT_EQ(ts.methods, js.methods);
  EXPECT_EQ(ts.classes, js.classes);
  EXPECT_EQ(ts.function_call, js.function_call);
  EXPECT_EQ(ts.method_call, js.method_call);
  EXPECT_EQ(jsx.functions, js.functions);
  EXPECT_EQ(jsx.methods, js.methods);
  EXPECT_EQ(tsx.functions, ts.functions);
  EXPECT_EQ(tsx.interfaces, ts.interfaces);
  EXPECT_EQ(tsx.types, ts.types);
  // Here the records themselves are the same object, unlike .js and .jsx, which only share
  // patterns.
  EXPECT_EQ(t.at(".h"), t.at(".c"));
  for (const char* e : {".hpp", ".cc", ".cxx", ".hxx"}) EXPECT_EQ(t.at(e), t.at(".cpp")) << e;
}

TEST(PatternTables, NoPatternRepeatsWithinARecord) {
  std::set<const LanguagePatterns*> seen;
  for (const auto& [ext, r] : LanguagePatternTable()) {
    // Extensions that share a record would check it again, so each record is visited once.
    if (!seen.insert(r).second) continue;
    std::set<std::string> sources;
    size_t n = 0;
    for (const auto* list : {&r->functions, &r->methods, &r->classes, &r->interfaces, &r->types}) {
      for (const re2::RE2* re : *list) {
        // The pattern text is compared rather than the pointer, so two separate compilations of
        // one text count as a repeat, also when they stand in different lists of the record.
        sources.insert(re->pattern());
        n++;
      }
    }
    EXPECT_EQ(sources.size(), n) << ext;
  }
}

TEST(PatternTables, KeywordSetsHaveTheirCounts) {
  const std::pair<const char*, size_t> kSets[] = {
      {"go", 23},  {"javascript", 19}, {"typescript", 20}, {"python", 32}, {"php", 19},    {"c", 24},
      {"cpp", 19}, {"zig", 19},        {"rust", 22},       {"java", 41},   {"csharp", 34},
  };
  const auto& kw = LanguageKeywords();
  // With equal sizes, and at() throwing for a missing language, the set of languages must match
  // exactly.
  ASSERT_EQ(kw.size(), std::size(kSets));
  for (const auto& [lang, n] : kSets) EXPECT_EQ(kw.at(lang).size(), n) << lang;
  // TypeScript is JavaScript plus keyof.
  std::set<std::string, std::less<>> ts = kw.at("javascript");
  // JavaScript's 19 words plus this one give the 20 listed for TypeScript.
  ts.insert("keyof");
  EXPECT_EQ(ts, kw.at("typescript"));
}

// Lookup depends on the language and on case: malloc is a keyword for c but not for cpp, Len is
// not len, and an unknown language has no keywords.
TEST(PatternTables, IsKeyword) {
  struct Case {
    const char* language;
    const char* name;
    bool want;
  } cases[] = {
      {"go", "len", true},          {"java", "len", false},       {"typescript", "keyof", true},
      {"javascript", "keyof", false}, {"kotlin", "if", false},     {"go", "Len", false},
      {"rust", "println", true},    {"csharp", "nameof", true},   {"c", "malloc", true},
      {"cpp", "malloc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKeyword(c.language, c.name), c.want) << c.language << " " << c.name;
}

// The text after the last dot decides, whatever its case: x.tar.go is Go. A name that is only an
// extension, such as .go, counts as well, while a trailing dot finds nothing.
TEST(PatternTables, FindsRecordByLowerCasedExtension) {
  struct Case {
    const char* path;
    const char* language;  // nullptr: no record
  } cases[] = {
      {"main.go", "go"},          {"MAIN.GO", "go"},           {"pkg/x.Py", "python"},
      {"a/Main.JAVA", "java"},    {"x.h", "c"},                {"x.hxx", "cpp"},
      {"README.md", nullptr},     {"App.kt", nullptr},         {"dir.v1/Makefile", nullptr},
      {"dir.go\\Makefile", nullptr}, {"noext", nullptr},       {".go", "go"},
      {"x.tar.go", "go"},         {"x.", nullptr},
  };
  for (const Case& c : cases) {
    const LanguagePatterns* r = FindLanguagePatterns(c.path);
    if (c.language == nullptr) {
      EXPECT_EQ(r, nullptr) << c.path;
    } else {
      ASSERT_NE(r, nullptr) << c.path;
      EXPECT_EQ(r->language, c.language) << c.path;
    }
  }
}

// ---- the matching semantics the tables rely on ----

std::unique_ptr<re2::RE2> Compile(const std::string& p) {
  std::string err;
  auto re = CompilePattern(p, &err);
  EXPECT_NE(re, nullptr) << p << ": " << err;
  return re;
}

// "start-end:group1,group2" for every match; "-" for a group that took no part.
std::string Matches(const std::string& pattern, std::string_view text) {
  auto re = Compile(pattern);
  std::string out;
  for (const PatternMatch& m : FindAllMatches(*re, text)) {
    if (!out.empty()) out += " ";
    out += std::to_string(m.start) + "-" + std::to_string(m.end);
    for (size_t g = 1; g <= m.group_count; g++) {
      out += g == 1 ? ":" : ",";
      // A dash marks a group that took no part, which an empty string could not tell from a group
      // that matched nothing.
      out += m.HasGroup(g) ? std::string(m.Group(text, g)) : "-";
    }
  }
  return out;
}

// Positions are byte offsets: in the third case from the UTF-8 group, the two bytes of the
// accented letter split the word into 0-1 and 3-6. On "abcd", (a|ab)(c|bcd)? takes a first, finds
// no c at byte 1 and then takes bcd, giving 0-4:a,bcd. The literal "a\xff" "b" is split because b
// would otherwise be read as another hex digit of the escape.
TEST(PatternSemantics, MatchesLikeTheTablesExpect) {
  struct Case {
    const char* what;
    std::string pattern;
    std::string text;
    std::string want;
  } cases[] = {
      {"(?m) anchors at the start and after each newline", R"((?m)^(\w+))", "ab cd\nef\n gh", "0-2:ab 6-8:ef"},
      {"without (?m) there is no line anchor", R"(^(\w+))", "ab\ncd", "0-2:ab"},
      {"\\s crosses newlines", R"(func\s+(\w+))", "func\n\t name", "0-11:name"},
      {"negated class crosses newlines", R"(\(([^)]*)\))", "(a\nb)", "0-5:a\nb"},
      {"\\s does not include vertical tab", R"(a\sb)", "a\vb a\fb", "4-7"},
      {"\\w is ASCII only", R"((\w+))", "h\xc3\xa9llo", "0-1:h 3-6:llo"},
      {"\\b is an ASCII word boundary", R"(\b(\w+)\()", "\xc3\xa9x(", "2-4:x"},
      {"case-sensitive", R"((Foo))", "foo Foo FOO", "4-7:Foo"},
      {"leftmost-first alternation, not longest", R"((a|ab))", "ab", "0-1:a"},
      {"leftmost-first inside a longer match", R"((a|ab)(c|bcd)?)", "abcd", "0-4:a,bcd"},
      {"non-overlapping successive matches", R"((\w+)\s*\()", "f(g(h(", "0-2:f 2-4:g 4-6:h"},
      {"resumed search sees the text before it for \\b", R"(\b(\w))", "ab", "0-1:a"},
      {"resumed search sees the newline before it for ^", R"((?m)^(x))", "xx\nx", "0-1:x 3-4:x"},
      {"an optional group that took no part", R"((a)?(b))", "b ab", "0-1:-,b 2-4:a,b"},
      {"invalid UTF-8 is matched by a negated class", R"(\(([^)]*)\))", "(\xff\xfe)", "0-4:\xff\xfe"},
      {"invalid UTF-8 is not a word character", R"((\w+))", "a\xff" "b", "0-1:a 2-3:b"},
      {"[^\\s] class excludes the spaces only", R"(type\s+([^=\s{]+))", "type A\xc3\xa9 {", "0-8:A\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Matches(c.pattern, c.text), c.want) << c.what;
}

TEST(PatternSemantics, TablePatternsOnTheirTrickyInputs) {
  const auto& t = LanguagePatternTable();
  // Go Methods 1 sees the receiver type without the pointer star.
  auto m = FindAllMatches(*t.at(".go")->methods[0], "func (s *Server) Start(ctx Context) {\n");
  ASSERT_EQ(m.size(), 1u);
  std::string_view text = "func (s *Server) Start(ctx Context) {\n";
  EXPECT_EQ(m[0].Group(text, 1), "Server");
  EXPECT_EQ(m[0].Group(text, 2), "Start");
  // JavaScript Methods 1: ^\s+ starts on the blank line before the method.
  std::string js = "class A {\n\n  run(x) {\n  }\n}\n";
  auto jm = FindAllMatches(*t.at(".js")->methods[0], js);
  ASSERT_EQ(jm.size(), 1u);
  EXPECT_EQ(jm[0].start, 10u);  // the blank line's own newline
  // C++ MethodCall accepts the escaped colons.
  std::string cpp = "std::move(x); a->b(); c.d();";
  std::vector<std::string> names;
  // One pattern has to accept all three call forms, ::, -> and the dot, and give the bare name in
  // group 1.
  for (const auto& mm : FindAllMatches(*t.at(".cpp")->method_call, cpp)) names.emplace_back(mm.Group(cpp, 1));
  EXPECT_EQ(names, (std::vector<std::string>{"move", "b", "d"}));
  // C# plain calls: the constructor after new and a call with type arguments.
  std::string cs = "var x = new Foo(1); Bar<int>(2);";
  // The vector is reused, so the C++ names must go before the C# ones are collected.
  names.clear();
  for (const auto& mm : FindAllMatches(*t.at(".cs")->function_call, cs)) names.emplace_back(mm.Group(cs, 1));
  EXPECT_EQ(names, (std::vector<std::string>{"Foo", "Bar"}));
}

}  // namespace
}  // namespace quorix::trace
