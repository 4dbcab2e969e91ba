#include "trace/extractor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/fs.h"

namespace quorix::trace {
namespace {

const core::Context kCtx = core::Context::Background();

// "kind name@line" (plus " recv=R" for a receiver) per symbol.
std::vector<std::string> Syms(const std::string& path, const std::string& content) {
  auto r = NewRegexExtractor().ExtractSymbols(kCtx, path, content);
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  for (const Symbol& s : *r) {
    std::string line = s.kind + " " + s.name + "@" + std::to_string(s.line);
    if (!s.receiver.empty()) line += " recv=" + s.receiver;
    out.push_back(line);
  }
  return out;
}

// "name@line<-caller:caller_line" per reference.
std::vector<std::string> Refs(const std::string& path, const std::string& content) {
  auto r = NewRegexExtractor().ExtractReferences(kCtx, path, content);
  EXPECT_TRUE(r.ok());
  std::vector<std::string> out;
  for (const Reference& ref : *r) {
    EXPECT_EQ(ref.file, path);
    EXPECT_EQ(ref.caller_file, path);
    out.push_back(ref.symbol_name + "@" + std::to_string(ref.line) + "<-" + ref.caller_name + ":" +
                  std::to_string(ref.caller_line));
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(ExtractSymbols, DefinitionsPerLanguage) {
  struct Case {
    const char* what;
    std::string path;
    std::string content;
    Lines want;
  } cases[] = {
      {"exported Go struct matches both type patterns; interface is interface and type", "a/server.go",
       "package a\n\ntype Server struct {\n}\n\ntype Handler interface {\n}\n\ntype conn struct{}\ntype A = B\n",
       {"interface Handler@6", "type Server@3", "type Server@3", "type Handler@6"}},
      {"Go method receiver without the star; generic function not matched", "m.go",
       "func (s *Server) Start(x int) {\n}\nfunc Map[T any](xs []T) {\n}\nfunc plain() {}\n",
       {"function plain@5", "method Start@1 recv=Server"}},
      {"JavaScript control statements match the method pattern", "a.js",
       "function run(a) {\n  if (ready) {\n    go();\n  }\n}\n",
       {"function run@1", "method if@2"}},
      {"JavaScript method after a blank line is reported on the blank line", "a.js",
       "class A {\n\n  run(x) {\n  }\n}\n", {"method run@2", "class A@1"}},
      {"Python def without self under a class is neither", "a.py",
       "class K(Base):\n    def m(self, x):\n        pass\n    def compute(x):\n        pass\ndef f():\n    pass\n",
       {"function f@6", "method m@2", "class K@1"}},
      {"TSX finds generic functions like TS", "a.tsx", "export function id<T>(x: T) {\n}\n",
       {"function id@1"}},
      {"JSX does not find generic functions", "a.jsx", "export function id<T>(x: T) {\n}\n", {}},
      {"upper-case extension", "Main.JAVA", "public class Main {\n    public void run() {\n    }\n}\n",
       {"method run@2", "class Main@1"}},
      {"unknown extension", "notes.md", "function f() {}\n", {}},
      {"no extension (dot in the directory only)", "build.d/Makefile", "func main() {}\n", {}},
      {"C function found by both function patterns", "m.c", "int main(void) {\n  return 0;\n}\n",
       {"function main@1", "function main@1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Syms(c.path, c.content), c.want) << c.what;
}

TEST(ExtractSymbols, FieldsOfASymbol) {
  auto r = NewRegexExtractor().ExtractSymbols(kCtx, "pkg/x.go", "func helper(a int) error {\n\treturn nil\n}\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const Symbol& s = (*r)[0];
  EXPECT_EQ(s, (Symbol{"helper", "function", "pkg/x.go", 1, 0, "func helper(a int) error {", "", "", false, "go"}));
}

TEST(ExtractSymbols, IsExported) {
  struct Case {
    const char* name;
    const char* language;
    bool want;
  } cases[] = {{"Run", "go", true},    {"run", "go", false},     {"_x", "python", false}, {"x", "python", true},
               {"_x", "java", true},   {"", "java", false},      {"", "go", false}};
  for (const Case& c : cases) EXPECT_EQ(IsExported(c.name, c.language), c.want) << c.name << " " << c.language;
}

TEST(ExtractReferences, CallsAndTheirCallers) {
  struct Case {
    const char* what;
    std::string path;
    std::string content;
    Lines want;
  } cases[] = {
      {"a definition references itself", "a.go",
       "package a\n\n\n\n\n\n\n\n\nfunc Add(a, b int) int {\n\treturn a + b\n}\n", {"Add@10<-Add:10"}},
      {"a member call gives a plain and a member reference", "a.go", "func main() {\n\tobj.Run()\n}\n",
       {"main@1<-main:1", "Run@2<-main:1", "Run@2<-main:1"}},
      {"Go len() is a keyword, x.len() still counts once", "a.go", "func main() {\n\tlen(x)\n\tx.len()\n}\n",
       {"main@1<-main:1", "len@3<-main:1"}},
      {"top-level calls before and after functions", "a.go",
       "var x = setup()\n\nfunc main() {\n\trun()\n}\n\nvar y = later()\n",
       {"setup@1<-<top-level>:0", "main@3<-main:3", "run@4<-main:3", "later@7<-<top-level>:0"}},
      {"a function at offset 0 contains its calls", "a.js", "function run() {\n  go();\n}\n",
       {"run@1<-run:1", "go@2<-run:1"}},
      {"C boundary ends at the brace that closes main", "a.c",
       "int main(void) {\n    int x = 0;\n    while (x < 3) {\n        step(x);\n    }\n    done(x);\n}\nint y = "
       "after();\n",
       {"main@1<-main:1", "step@4<-main:1", "done@6<-main:1", "after@8<-<top-level>:0"}},
      {"Go: a brace pair in the parameters closes the boundary", "a.go",
       "func Handle(v interface{}) {\n\tprocess(v)\n}\n", {"Handle@1<-Handle:1", "process@2<-<top-level>:0"}},
      {"an apostrophe in a comment hides the braces up to the next one", "a.c",
       "int f(void) {\n    // don't { count\n    a();\n    // it's fine\n}\nint x = c();\n",
       {"f@1<-f:1", "a@3<-f:1", "c@6<-<top-level>:0"}},
      {"Python: blank lines keep, a comment at column 0 ends", "a.py",
       "def outer():\n    first()\n\n    second()\n# note\n    third()\n",
       {"outer@1<-outer:1", "first@2<-outer:1", "second@4<-outer:1", "third@6<-<top-level>:0"}},
      {"Python: one tab is indentation 4", "a.py", "class K:\n    def m(self):\n\tinner()\n",
       {"m@2<-m:2", "inner@3<-<top-level>:0"}},
      {"Python: a method ends at the next line no deeper than its def", "a.py",
       "class K:\n    def m(self):\n        a()\n    def n(self):\n        b()\nc()\n",
       {"m@2<-m:2", "a@3<-m:2", "n@4<-n:4", "b@5<-n:4", "c@6<-<top-level>:0"}},
      {"Java: a later field initialiser belongs to the method before it", "A.java",
       "public class A {\n    public void run() {\n        go();\n    }\n    private int x = compute();\n}\n",
       {"run@2<-run:2", "go@3<-run:2", "compute@5<-run:2"}},
      {"Rust macros are plain calls, dropped as keywords", "a.rs", "fn main() {\n    println!(\"x\");\n    f(1);\n}\n",
       {"main@1<-main:1", "f@3<-main:1"}},
      {"C#: constructor after new and explicit type arguments", "a.cs",
       "class P {\n    void Run() {\n        var a = new Foo();\n        Bar<int>(1);\n    }\n}\n",
       {"Run@2<-Run:2", "Foo@3<-Run:2", "Bar@4<-Run:2"}},
      {"nested JavaScript functions: the innermost wins", "a.js",
       "function outer() {\n  function inner() {\n    deep();\n  }\n  shallow();\n}\n",
       {"outer@1<-outer:1", "inner@2<-inner:2", "deep@3<-inner:2", "shallow@5<-outer:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Refs(c.path, c.content), c.want) << c.what;
}

TEST(ExtractReferences, ContextIsTheTrimmedLine) {
  auto r = NewRegexExtractor().ExtractReferences(kCtx, "a.go", "func main() {\n\t  run(1) \r\n}\n");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].context, "run(1)");
}

TEST(ExtractorText, Signature) {
  std::string long_line = "func F(" + std::string(240, 'a') + ") {\n";
  std::string long_sig = "func G(" + std::string(160, 'b') + ") {\n";
  struct Case {
    const char* what;
    std::string content;
    size_t start, end;
    std::string want;
  } cases[] = {
      {"rest of the first line, trimmed", "  func F() {  \nbody", 2, 12, "func F() {"},
      {"line of 200 bytes or more: the match text", long_line, 0, 7, "func F("},
      {"newline at the match start: the match text", "\n  run() {", 0, 10, "run() {"},
      {"no newline: the match text", "abc(", 0, 4, "abc("},
      {"over 150 bytes is cut", long_sig, 0, 7, long_sig.substr(0, 150) + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractSignature(c.content, c.start, c.end), c.want) << c.what;
}

TEST(ExtractorText, LineContext) {
  std::string spaced = std::string(30, ' ') + std::string(220, 'x');  // 250 bytes
  std::vector<std::string_view> lines = {"  a  ", "b\r", spaced, "\xc2\xa0nbsp\xc2\xa0"};
  struct Case {
    int64_t index, radius;
    std::string want;
  } cases[] = {
      {0, 0, "a"},
      {1, 0, "b"},
      {2, 0, std::string(170, 'x') + "..."},
      {3, 0, "nbsp"},
      {0, 1, "a  \nb"},
      {-1, 0, ""},
      {4, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetLineContext(lines, c.index, c.radius), c.want) << c.index;
}

TEST(ExtractorText, CountLinesAndIndentation) {
  EXPECT_EQ(CountLines("a\nb\nc", 0), 1);
  EXPECT_EQ(CountLines("a\nb\nc", 2), 2);
  EXPECT_EQ(CountLines("a\nb\nc", 1), 1);  // the newline itself is on line 1
  EXPECT_EQ(CountLines("a\nb\nc", 5), 3);
  EXPECT_EQ(GetIndentation("  \t x"), 7);
  EXPECT_EQ(GetIndentation("\fx"), 0);
}

// The logarithmic finder must agree with the plain rule on every offset.
TEST(ContainingFunction, FinderAgreesWithLinearRule) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::vector<FunctionBoundary> bs;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) {
      size_t start = rng() % 60;
      size_t end = start + rng() % 40;  // may be empty
      if (rng() % 4 == 0 && !bs.empty()) start = bs[rng() % bs.size()].start_pos;  // shared starts
      bs.push_back(FunctionBoundary{"f" + std::to_string(i), start, end, 1});
    }
    ContainingFunctionFinder finder(bs);
    for (size_t off = 0; off < 110; off++) {
      ASSERT_EQ(finder.Find(off), FindContainingFunction(bs, off)) << "round " << round << " offset " << off;
    }
  }
}

TEST(ExtractAll, EqualsBothExtractionsOnRealHeaders) {
  const char* files[] = {"/usr/include/stdio.h", "/usr/include/string.h", "/usr/include/c++/12/bits/stl_vector.h"};
  RegexExtractor ex = NewRegexExtractor();
  int checked = 0;
  for (const char* f : files) {
    auto content = core::ReadFile(f);
    if (!content.ok()) continue;
    std::string path = std::string(f) + (std::string(f).find("c++") != std::string::npos ? "pp" : "");
    auto all = ex.ExtractAll(kCtx, path, *content);
    auto syms = ex.ExtractSymbols(kCtx, path, *content);
    auto refs = ex.ExtractReferences(kCtx, path, *content);
    ASSERT_TRUE(all.ok() && syms.ok() && refs.ok());
    EXPECT_EQ(all->symbols, *syms) << f;
    EXPECT_EQ(all->references, *refs) << f;
    EXPECT_FALSE(all->references.empty()) << f;
    checked++;
  }
  EXPECT_GT(checked, 0);
}

// Hostile content: no crash, every offset within the content, and a stable
// answer.
TEST(ExtractAll, SurvivesHostileContent) {
  std::string nested = "int f(void) {\n" + std::string(200000, '{') + "g();\n";
  std::string unterminated = "func A() {\n\ts := \"never closed {\n\tb()\n}\nfunc B() {\n\tc()\n}\n";
  std::string long_line = "function f() { " + std::string(2 << 20, 'x') + " h(); }\n";
  std::string invalid = "def f(\xff\xfe):\n    g(\xc3)\n\xff x()\n";
  std::string nul(1000, '\0');
  nul += "func Z() {}\n";
  struct Case {
    const char* path;
    std::string content;
  } cases[] = {{"a.c", nested}, {"a.go", unterminated}, {"a.js", long_line}, {"a.py", invalid}, {"a.go", nul}};
  RegexExtractor ex = NewRegexExtractor();
  for (const Case& c : cases) {
    auto r = ex.ExtractAll(kCtx, c.path, c.content);
    ASSERT_TRUE(r.ok()) << c.path;
    auto again = ex.ExtractAll(kCtx, c.path, c.content);
    EXPECT_EQ(r->references, again->references);
    for (const Reference& ref : r->references) {
      EXPECT_GE(ref.line, 1);
      EXPECT_LE(ref.context.size(), kContextLimit + 3);
    }
    for (const Symbol& s : r->symbols) EXPECT_LE(s.signature.size(), kSignatureLimit + 3);
  }
  // The unterminated string swallows the rest: B's call still goes to B, the
  // innermost boundary, and A's boundary runs to the end.
  auto r = ex.ExtractReferences(kCtx, "a.go", unterminated);
  ASSERT_TRUE(r.ok());
  Lines got;
  for (const Reference& ref : *r) got.push_back(ref.symbol_name + "<-" + ref.caller_name);
  EXPECT_EQ(got, (Lines{"A<-A", "b<-A", "B<-B", "c<-B"}));
}

}  // namespace
}  // namespace quorix::trace
