/*
 * Turns regular-expression text into per-language records and runs the expressions over source
 * text to find definitions and calls. The PatternSource constants hold the text; the Tables
 * constructor compiles them, owns the results and maps file extensions to records. A lookup goes
 * from a path through PathExtension to FindLanguagePatterns, and the record's expressions are then
 * applied with ForEachMatch or FindAllMatches, which report byte offsets. Keywords sit in a
 * separate table keyed by the record's language string, not by extension. Records hold borrowed
 * pointers into storage that is never freed, so they may be kept until exit.
 */
#include "trace/patterns.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace quorix::trace {

namespace {

// The source text of one record's patterns, in record order. An empty list
// is a kind the language does not define; nullptr is an absent call pattern.
struct PatternSource {
  // Each string becomes one compiled expression at the same position in the record, so the order
  // written here is the order in which a reader of the record meets the patterns.
  std::vector<const char*> functions;
  // The capture layout is not uniform: the Go method pattern captures the receiver type as group 1
  // and the name as group 2, while the other languages capture the name as group 1. Code that
  // reads a method match has to allow for both.
  std::vector<const char*> methods;
  std::vector<const char*> classes;
  std::vector<const char*> interfaces;
  // Lists may overlap, so one definition can give several matches. In Go, "type Foo struct {"
  // matches both type patterns, and "type Foo interface {" matches the interface pattern as well
  // as the second type pattern.
  std::vector<const char*> types;
  // This pattern matches more than plain calls. On Go text "a.b(" both it and the member-call
  // pattern capture "b", because there is a word boundary after the dot, and "if (" matches it
  // too, which is why the keyword sets exist.
  const char* function_call;
  const char* method_call;
};

// The expressions are kept exactly as written here: what they match is the
// index. Do not reformat them.
// ---- go ----
const PatternSource kGo = {
    /*functions=*/{
        R"re((?m)^func\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*methods=*/{
        R"re((?m)^func\s+\(\w+\s+\*?([A-Za-z_][A-Za-z0-9_]*)\)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*classes=*/{
    },
    /*interfaces=*/{
        R"re((?m)^type\s+([A-Z][A-Za-z0-9_]*)\s+interface\s*\{)re",
    },
    /*types=*/{
        R"re((?m)^type\s+([A-Z][A-Za-z0-9_]*)\s+struct\s*\{)re",
        R"re((?m)^type\s+([A-Z][A-Za-z0-9_]*)\s+[^=\s{]+)re",
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re(\.([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- javascript ----
const PatternSource kJavaScript = {
    /*functions=*/{
        R"re((?m)(?:export\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()re",
        R"re((?m)(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s+)?function\s*\()re",
        R"re((?m)(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s+)?\([^)]*\)\s*=>)re",
        R"re((?m)(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*async\s+[A-Za-z_$][A-Za-z0-9_$]*\s*=>)re",
    },
    /*methods=*/{
        R"re((?m)^\s+(?:async\s+)?([A-Za-z_$][A-Za-z0-9_$]*)\s*\([^)]*\)\s*\{)re",
        R"re((?m)^\s+static\s+(?:async\s+)?([A-Za-z_$][A-Za-z0-9_$]*)\s*\([^)]*\)\s*\{)re",
    },
    /*classes=*/{
        R"re((?m)(?:export\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*)(?:\s+extends\s+[A-Za-z_$][A-Za-z0-9_$]*)?\s*\{)re",
    },
    /*interfaces=*/{
    },
    /*types=*/{
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_$][A-Za-z0-9_$]*)\s*\()re",
    /*MethodCall=*/R"re(\.([A-Za-z_$][A-Za-z0-9_$]*)\s*\()re",
};

// typescript: only what it adds to javascript (one generic-function pattern,
// its interfaces and types); the rest is shared with the javascript record.
const PatternSource kTypeScriptOwn = {
    /*functions=*/{
        R"re((?m)(?:export\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*<[^>]*>\s*\()re",
    },
    /*methods=*/{
    },
    /*classes=*/{
    },
    /*interfaces=*/{
        R"re((?m)(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*(?:<[^>]*>)?\s*(?:extends\s+[^{]+)?\{)re",
    },
    /*types=*/{
        R"re((?m)(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*(?:<[^>]*>)?\s*=)re",
    },
    /*FunctionCall=*/nullptr,
    /*MethodCall=*/nullptr,
};

// ---- python ----
const PatternSource kPython = {
    /*functions=*/{
        R"re((?m)^def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
        R"re((?m)^async\s+def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*methods=*/{
        R"re((?m)^[ \t]+def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(self)re",
        R"re((?m)^[ \t]+async\s+def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(self)re",
    },
    /*classes=*/{
        R"re((?m)^class\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s*\([^)]*\))?\s*:)re",
    },
    /*interfaces=*/{
    },
    /*types=*/{
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re(\.([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- php ----
const PatternSource kPHP = {
    /*functions=*/{
        R"re((?m)^function\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*methods=*/{
        R"re((?m)^\s+(?:public|protected|private)\s+(?:static\s+)?function\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*classes=*/{
        R"re((?m)^(?:abstract\s+)?class\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s+extends\s+[A-Za-z_][A-Za-z0-9_]*)?(?:\s+implements\s+[^{]+)?\s*\{)re",
    },
    /*interfaces=*/{
        R"re((?m)^interface\s+([A-Za-z_][A-Za-z0-9_]*)\s*\{)re",
    },
    /*types=*/{
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re((?:->|::)([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- c ----
const PatternSource kC = {
    /*functions=*/{
        R"re((?m)^(?:static\s+)?(?:inline\s+)?(?:const\s+)?(?:unsigned\s+)?(?:signed\s+)?(?:struct\s+)?(?:enum\s+)?[A-Za-z_][A-Za-z0-9_]*(?:\s*\*+)?\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*\{)re",
        R"re((?m)^(?:void|int|char|short|long|float|double|size_t|ssize_t|bool|_Bool)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*\{)re",
    },
    /*methods=*/{
    },
    /*classes=*/{
    },
    /*interfaces=*/{
    },
    /*types=*/{
        R"re((?m)^typedef\s+(?:struct|union|enum)\s*\{[^}]*\}\s*([A-Za-z_][A-Za-z0-9_]*)\s*;)re",
        R"re((?m)^typedef\s+[A-Za-z_][A-Za-z0-9_\s\*]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*;)re",
        R"re((?m)^struct\s+([A-Za-z_][A-Za-z0-9_]*)\s*\{)re",
        R"re((?m)^enum\s+([A-Za-z_][A-Za-z0-9_]*)\s*\{)re",
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re((?:->|\.)\s*([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- zig ----
const PatternSource kZig = {
    /*functions=*/{
        R"re((?m)^(?:pub\s+)?fn\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
        R"re((?m)^(?:pub\s+)?(?:inline\s+|export\s+|extern\s+)fn\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*methods=*/{
        R"re((?m)^[ \t]+(?:pub\s+)?(?:inline\s+)?fn\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    },
    /*classes=*/{
    },
    /*interfaces=*/{
    },
    /*types=*/{
        R"re((?m)^(?:pub\s+)?const\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(?:packed\s+|extern\s+)?struct\s*(?:\([^)]*\))?\s*\{)re",
        R"re((?m)^(?:pub\s+)?const\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(?:packed\s+|extern\s+)?union\s*(?:\([^)]*\))?\s*\{)re",
        R"re((?m)^(?:pub\s+)?const\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*enum\s*(?:\([^)]*\))?\s*\{)re",
        R"re((?m)^(?:pub\s+)?const\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*error\s*\{)re",
        R"re((?m)^(?:pub\s+)?const\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*opaque\s*\{)re",
        R"re((?m)^[ \t]+(?:pub\s+)?const\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(?:packed\s+|extern\s+)?(?:struct|enum|union)\s*(?:\([^)]*\))?\s*\{)re",
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re(\.([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- rust ----
const PatternSource kRust = {
    /*functions=*/{
        R"re((?m)^(?:pub\s+)?(?:async\s+)?(?:unsafe\s+)?(?:const\s+)?(?:extern\s+"[^"]*"\s+)?fn\s+([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^>]*>)?\s*\()re",
    },
    /*methods=*/{
        R"re((?m)^[ \t]+(?:pub\s+)?(?:async\s+)?(?:unsafe\s+)?(?:const\s+)?fn\s+([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^>]*>)?\s*\()re",
    },
    /*classes=*/{
    },
    /*interfaces=*/{
        R"re((?m)^(?:pub\s+)?(?:unsafe\s+)?trait\s+([A-Za-z_][A-Za-z0-9_]*)(?:<[^>]*>)?\s*(?::\s*[^{]+)?\s*\{)re",
    },
    /*types=*/{
        R"re((?m)^(?:pub\s+)?struct\s+([A-Za-z_][A-Za-z0-9_]*)(?:<[^>]*>)?\s*(?:where\s+[^{;(]+)?(?:\{|;|\())re",
        R"re((?m)^(?:pub\s+)?enum\s+([A-Za-z_][A-Za-z0-9_]*)(?:<[^>]*>)?\s*(?:where\s+[^{]+)?\{)re",
        R"re((?m)^(?:pub\s+)?type\s+([A-Za-z_][A-Za-z0-9_]*)(?:<[^>]*>)?\s*=)re",
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*(?:!?\s*)?\()re",
    /*MethodCall=*/R"re(\.([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- cpp ----
const PatternSource kCpp = {
    /*functions=*/{
        R"re((?m)^(?:static\s+)?(?:inline\s+)?(?:virtual\s+)?(?:const\s+)?(?:constexpr\s+)?(?:unsigned\s+)?(?:signed\s+)?[A-Za-z_][A-Za-z0-9_:<>]*(?:\s*[&*]+)?\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:final\s*)?\{)re",
        R"re((?m)^(?:void|int|char|short|long|float|double|bool|auto)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*\{)re",
        R"re((?m)^template\s*<[^>]*>\s*(?:inline\s+)?[A-Za-z_][A-Za-z0-9_:<>]*(?:\s*[&*]+)?\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
        R"re((?m)^[ \t]+(?:static\s+)?(?:inline\s+)?(?:void|int|char|short|long|float|double|bool|auto|[A-Za-z_][A-Za-z0-9_:<>]*)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;)]*\)\s*\{)re",
    },
    /*methods=*/{
        R"re((?m)^[A-Za-z_][A-Za-z0-9_:<>]*(?:\s*[&*]+)?\s+[A-Za-z_][A-Za-z0-9_]*::([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
        R"re((?m)^[ \t]+(?:virtual\s+)?(?:static\s+)?(?:inline\s+)?(?:constexpr\s+)?(?:explicit\s+)?(?:void|int|char|bool|auto|size_t|[A-Za-z_][A-Za-z0-9_:<>]*(?:\s*[&*]+)?)\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;)]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:final\s*)?(?:\{|=))re",
        R"re((?m)^[ \t]+(?:explicit\s+)?(?:virtual\s+)?(~?[A-Z][A-Za-z0-9_]*)\s*\([^;)]*\)\s*(?:noexcept\s*)?(?::\s*[^{]+)?\{)re",
    },
    /*classes=*/{
        R"re((?m)^(?:template\s*<[^>]*>\s*)?class\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s*:\s*(?:public|protected|private)\s+[A-Za-z_][A-Za-z0-9_:<>,\s]*)?\s*\{)re",
        R"re((?m)^(?:template\s*<[^>]*>\s*)?struct\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s*:\s*(?:public|protected|private)\s+[A-Za-z_][A-Za-z0-9_:<>,\s]*)?\s*\{)re",
    },
    /*interfaces=*/{
    },
    /*types=*/{
        R"re((?m)^using\s+([A-Za-z_][A-Za-z0-9_]*)\s*=)re",
        R"re((?m)^typedef\s+[A-Za-z_][A-Za-z0-9_\s\*<>:,]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*;)re",
        R"re((?m)^enum\s+(?:class\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*(?::\s*[A-Za-z_][A-Za-z0-9_]*)?\s*\{)re",
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re((?:->|\.|\:\:)([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- java ----
const PatternSource kJava = {
    /*functions=*/{
    },
    /*methods=*/{
        R"re((?m)^\s+(?:(?:public|protected|private)\s+)?(?:static\s+)?(?:final\s+)?(?:abstract\s+)?(?:synchronized\s+)?(?:native\s+)?(?:strictfp\s+)?(?:<[^>]+>\s+)?[A-Za-z_][A-Za-z0-9_<>,\[\]\s]*\s+([a-z][A-Za-z0-9_]*)\s*\([^)]*\)\s*(?:throws\s+[A-Za-z_][A-Za-z0-9_,\s]*)?\s*\{)re",
        R"re((?m)^\s+(?:(?:public|protected|private)\s+)?([A-Z][A-Za-z0-9_]*)\s*\([^)]*\)\s*(?:throws\s+[A-Za-z_][A-Za-z0-9_,\s]*)?\s*\{)re",
        R"re((?m)^\s+(?:(?:public|protected|private)\s+)?(?:static\s+)?(?:abstract\s+)?(?:<[^>]+>\s+)?[A-Za-z_][A-Za-z0-9_<>,\[\]\s]*\s+([a-z][A-Za-z0-9_]*)\s*\([^)]*\)\s*;)re",
        R"re((?m)^\s+default\s+(?:<[^>]+>\s+)?[A-Za-z_][A-Za-z0-9_<>,\[\]\s]*\s+([a-z][A-Za-z0-9_]*)\s*\([^)]*\)\s*\{)re",
    },
    /*classes=*/{
        R"re((?m)^(?:public\s+)?(?:abstract\s+)?(?:final\s+)?(?:sealed\s+)?(?:non-sealed\s+)?(?:strictfp\s+)?class\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s+extends\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?(?:\s+implements\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?(?:\s+permits\s+[A-Za-z_][A-Za-z0-9_,\s]*)?\s*\{)re",
        R"re((?m)^\s+(?:(?:public|protected|private)\s+)?(?:static\s+)?(?:abstract\s+)?(?:final\s+)?(?:sealed\s+)?(?:non-sealed\s+)?class\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s+extends\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?(?:\s+implements\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?\s*\{)re",
        R"re((?m)^(?:public\s+)?enum\s+([A-Z][A-Za-z0-9_]*)(?:\s+implements\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?\s*\{)re",
        R"re((?m)^(?:public\s+)?record\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?\s*\([^)]*\)(?:\s+implements\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?\s*\{)re",
    },
    /*interfaces=*/{
        R"re((?m)^(?:public\s+)?(?:sealed\s+)?interface\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s+extends\s+[A-Za-z_][A-Za-z0-9_<>,\s]*)?(?:\s+permits\s+[A-Za-z_][A-Za-z0-9_,\s]*)?\s*\{)re",
        R"re((?m)^(?:public\s+)?@interface\s+([A-Z][A-Za-z0-9_]*)\s*\{)re",
    },
    /*types=*/{
        R"re((?m)^\s+(?:(?:public|protected|private)\s+)?(?:static\s+)?enum\s+([A-Z][A-Za-z0-9_]*)\s*\{)re",
    },
    /*FunctionCall=*/R"re(\b([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
    /*MethodCall=*/R"re(\.([A-Za-z_][A-Za-z0-9_]*)\s*\()re",
};

// ---- csharp ----
const PatternSource kCSharp = {
    /*functions=*/{
    },
    /*methods=*/{
        R"re((?m)^\s*(?:(?:public|private|protected|internal|static|virtual|override|abstract|sealed|async|extern|new|unsafe|partial)\s+)*[A-Za-z_][A-Za-z0-9_<>,\[\]\s\?]*\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;{)]*\)\s*(?:where\s+[^\r\n{;]+)?\s*(?:\{|;|=>))re",
        R"re((?m)^\s*(?:(?:public|private|protected|internal|static|extern|unsafe|partial)\s+)*([A-Z][A-Za-z0-9_]*)\s*\([^;{)]*\)\s*(?:\{|;|=>))re",
    },
    /*classes=*/{
        R"re((?m)^(?:\s*(?:public|private|protected|internal)?\s*(?:abstract|sealed|static|partial)?\s*)class\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s*:\s*[^\{]+)?\s*\{)re",
        R"re((?m)^(?:\s*(?:public|private|protected|internal)?\s*(?:readonly|ref|partial)?\s*)struct\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s*:\s*[^\{]+)?\s*\{)re",
        R"re((?m)^(?:\s*(?:public|private|protected|internal)?\s*(?:sealed|abstract|partial)?\s*)record\s+(?:class\s+|struct\s+)?([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s*\([^\)]*\))?(?:\s*:\s*[^\{]+)?\s*\{)re",
    },
    /*interfaces=*/{
        R"re((?m)^(?:\s*(?:public|private|protected|internal)?\s*(?:partial)?\s*)interface\s+([A-Z][A-Za-z0-9_]*)(?:<[^>]*>)?(?:\s*:\s*[^\{]+)?\s*\{)re",
    },
    /*types=*/{
    },
    /*FunctionCall=*/R"re(\b(?:new\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^>]*>)?\s*\()re",
    /*MethodCall=*/R"re((?:\.|\?\.|::)\s*([A-Za-z_][A-Za-z0-9_]*)\s*(?:<[^>]*>)?\s*\()re",
};

// Keyword and built-in names per language key; a plain call of one of these
// is not recorded.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& KeywordTable() {
  // The outer keys must equal the language strings given to build() in Tables, or IsKeyword finds
  // no set and answers false. TypeScript needs its own entry because its records carry
  // "typescript"; .jsx files use the "javascript" one. The std::less<> comparators let find and
  // count take a string_view without building a std::string. The map is allocated once and never
  // destroyed, so references to it stay valid during exit.
  static const auto* table = new std::map<std::string, std::set<std::string, std::less<>>, std::less<>>{
      {"go", {"if", "for", "range", "switch", "select", "go", "defer", "return", "make", "new", "append", "len", "cap", "panic", "recover", "close", "delete", "copy", "print", "println", "complex", "real", "imag"}},  // 23
      {"javascript", {"if", "for", "while", "switch", "return", "new", "typeof", "instanceof", "await", "yield", "throw", "try", "catch", "finally", "delete", "void", "import", "export", "require"}},  // 19
      {"typescript", {"if", "for", "while", "switch", "return", "new", "typeof", "instanceof", "await", "yield", "throw", "try", "catch", "finally", "delete", "void", "import", "export", "require", "keyof"}},  // 20
      {"python", {"if", "for", "while", "with", "return", "yield", "raise", "assert", "print", "len", "range", "enumerate", "zip", "map", "filter", "list", "dict", "set", "tuple", "str", "int", "float", "bool", "type", "isinstance", "hasattr", "getattr", "setattr", "delattr", "open", "input", "super"}},  // 32
      {"php", {"if", "for", "foreach", "while", "switch", "return", "new", "echo", "print", "isset", "empty", "array", "unset", "include", "require", "include_once", "require_once", "die", "exit"}},  // 19
      {"c", {"if", "for", "while", "switch", "return", "sizeof", "typeof", "goto", "break", "continue", "malloc", "calloc", "realloc", "free", "printf", "fprintf", "sprintf", "scanf", "memcpy", "memset", "strlen", "strcmp", "strcpy", "strcat"}},  // 24
      {"cpp", {"if", "for", "while", "switch", "return", "new", "delete", "sizeof", "typeof", "typeid", "throw", "try", "catch", "static_cast", "dynamic_cast", "const_cast", "reinterpret_cast", "decltype", "noexcept"}},  // 19
      {"zig", {"if", "for", "while", "switch", "return", "break", "continue", "unreachable", "defer", "errdefer", "try", "catch", "orelse", "comptime", "inline", "assert", "expect", "expectEqual", "expectError"}},  // 19
      {"rust", {"if", "for", "while", "loop", "match", "return", "break", "continue", "panic", "assert", "assert_eq", "vec", "Box", "Rc", "Arc", "Some", "None", "Ok", "Err", "println", "print", "format"}},  // 22
      {"java", {"if", "else", "for", "while", "do", "switch", "case", "default", "break", "continue", "return", "throw", "try", "catch", "finally", "new", "instanceof", "this", "super", "assert", "synchronized", "println", "print", "printf", "valueOf", "toString", "equals", "hashCode", "length", "size", "get", "set", "add", "remove", "isEmpty", "contains", "containsKey", "containsValue", "put", "clear", "toArray"}},  // 41
      {"csharp", {"if", "else", "for", "foreach", "while", "do", "switch", "case", "default", "break", "continue", "return", "throw", "try", "catch", "finally", "new", "nameof", "typeof", "using", "get", "set", "init", "value", "await", "yield", "lock", "this", "base", "add", "remove", "toString", "equals", "getHashCode"}},  // 34
  };
  return *table;
}

// Shared by the table patterns and by CompilePattern, so an expression compiled through either
// route matches under the same rules. The memory limit set below applies to each RE2 object
// separately: 64 << 20 is 67,108,864 bytes, or 64 MiB. It is a ceiling that RE2 may grow towards,
// not an amount reserved up front.
RE2::Options PatternOptions() {
  RE2::Options opts;
  // Bytes, not code points: the patterns are pure ASCII, so on valid UTF-8
  // this matches exactly what a UTF-8 engine matches (no pattern can start or
  // end inside a multi-byte sequence), and an invalid byte behaves like the
  // single replacement character such an engine decodes it to.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  // RE2 would otherwise log a bad pattern itself. Both users of these options check ok() and
  // report error() in their own way, so with logging off the message appears once, or not at all
  // when the caller only wants the string.
  opts.set_log_errors(false);
  // The larger definition patterns build big DFAs over long files; more room
  // keeps RE2 on its fast path instead of falling back to the NFA.
  opts.set_max_mem(64 << 20);
  return opts;
}

// All records, built once. Compiled expressions are owned here and shared
// between records that use the same list.
class Tables {
 public:
  // The order of steps matters here: the JavaScript record comes first, then TypeScript is
  // completed from it, then the JSX and TSX copies are taken, and the extension map is filled
  // last, once all the record pointers exist.
  Tables() {
    // Compiles one source into a new record and returns a pointer to it. The pointer is not const
    // because the TypeScript record is completed after it is built. It stays valid as records_
    // grows, since the deque holds unique_ptrs and the record itself does not move.
    auto build = [this](const char* ext, const char* lang, const PatternSource& src) {
      auto rec = std::make_unique<LanguagePatterns>();
      rec->extension = ext;
      rec->language = lang;
      rec->functions = CompileList(src.functions);
      rec->methods = CompileList(src.methods);
      rec->classes = CompileList(src.classes);
      rec->interfaces = CompileList(src.interfaces);
      rec->types = CompileList(src.types);
      // An absent call pattern stays a null pointer rather than an expression that matches
      // nothing, so a reader must test it before use. Only the TypeScript source has null here,
      // and its record receives the JavaScript pointers below.
      rec->function_call = src.function_call ? CompileOne(src.function_call) : nullptr;
      rec->method_call = src.method_call ? CompileOne(src.method_call) : nullptr;
      records_.push_back(std::move(rec));
      return records_.back().get();
    };
    const LanguagePatterns* go = build(".go", "go", kGo);
    LanguagePatterns* js = build(".js", "javascript", kJavaScript);
    // At this point the record holds only the TypeScript additions: one function, one interface
    // and one type pattern, no methods or classes, and null call patterns. The assignments below
    // fill the gaps.
    LanguagePatterns* ts = build(".ts", "typescript", kTypeScriptOwn);
    // TypeScript: the JavaScript function patterns (the same compiled
    // objects) followed by its own generic-function pattern; methods, classes
    // and calls are JavaScript's.
    std::vector<const RE2*> ts_functions = js->functions;
    // This has to read ts->functions before the next line replaces it. The result has five
    // entries: the four JavaScript patterns in their order, then the generic-function one, which
    // is needed because the others expect "(" straight after the name and so do not match
    // "function id<T>(x".
    ts_functions.insert(ts_functions.end(), ts->functions.begin(), ts->functions.end());
    ts->functions = std::move(ts_functions);
    // Only pointers are copied. compiled_ goes on owning each expression, and both records use the
    // same RE2 objects.
    ts->methods = js->methods;
    ts->classes = js->classes;
    ts->function_call = js->function_call;
    ts->method_call = js->method_call;
    // JSX and TSX are the same lists under their own extension.
    auto copy = [this](const LanguagePatterns& from, const char* ext) {
      // The copy constructor duplicates the lists of pointers, so nothing is compiled again. The
      // language string is copied too and only the extension changes: a .tsx file yields
      // "typescript" and a .jsx file "javascript", which keeps their keyword lookups working.
      auto rec = std::make_unique<LanguagePatterns>(from);
      rec->extension = ext;
      records_.push_back(std::move(rec));
      return records_.back().get();
    };
    const LanguagePatterns* jsx = copy(*js, ".jsx");
    // Must come after the TypeScript record has been completed. The copy is a snapshot, so taken
    // earlier it would lack the JavaScript functions, methods, classes and call patterns.
    const LanguagePatterns* tsx = copy(*ts, ".tsx");
    const LanguagePatterns* py = build(".py", "python", kPython);
    const LanguagePatterns* php = build(".php", "php", kPHP);
    const LanguagePatterns* c = build(".c", "c", kC);
    const LanguagePatterns* zig = build(".zig", "zig", kZig);
    const LanguagePatterns* rs = build(".rs", "rust", kRust);
    const LanguagePatterns* cpp = build(".cpp", "cpp", kCpp);
    const LanguagePatterns* java = build(".java", "java", kJava);
    const LanguagePatterns* cs = build(".cs", "csharp", kCSharp);

    // Keys are lower case with the dot, the form PathExtension returns; a key in any other form
    // would never be found. Extensions that share a record also share its extension field, so a
    // .hxx file gets a record whose extension is ".cpp". A .h file gets the C record whatever it
    // contains, and that record has no method or class list.
    by_extension_ = {
        {".go", go},    {".js", js},   {".ts", ts},     {".jsx", jsx},   {".tsx", tsx},   {".py", py},
        {".php", php},  {".c", c},     {".h", c},       {".zig", zig},   {".rs", rs},     {".cpp", cpp},
        {".hpp", cpp},  {".cc", cpp},  {".cxx", cpp},   {".hxx", cpp},   {".java", java}, {".cs", cs},
    };
  }

  const std::map<std::string, const LanguagePatterns*>& by_extension() const { return by_extension_; }

 private:
  // Compiles one pattern, stores it in compiled_ and returns a borrowed pointer. It never returns
  // null, so the lists in a record hold only usable expressions.
  const RE2* CompileOne(const char* pattern) {
    auto re = std::make_unique<RE2>(pattern, PatternOptions());
    if (!re->ok()) {
      // A broken table is a build defect; nothing can run without it.
      std::fprintf(stderr, "quorix: symbol pattern %s does not compile: %s\n", pattern, re->error().c_str());
      // When the tables are built through kTablesBuilt this runs before main, so no exception
      // handler or error path of the program could take over. The message above names the pattern
      // because RE2's own logging is switched off.
      std::abort();
    }
    // The move leaves re empty, so the pointer to return has to be read back from the container.
    compiled_.push_back(std::move(re));
    return compiled_.back().get();
  }

  // Keeps the order of the source, and an empty source gives an empty list. Identical text in two
  // sources is compiled twice, as with the plain-call patterns of Go and Python; sharing happens
  // only where the constructor copies pointers.
  std::vector<const RE2*> CompileList(const std::vector<const char*>& patterns) {
    std::vector<const RE2*> out;
    for (const char* p : patterns) out.push_back(CompileOne(p));
    return out;
  }

  // Owns the expressions; the records refer to them by raw pointer. Removing an element would
  // leave dangling pointers in each record that uses it.
  std::deque<std::unique_ptr<RE2>> compiled_;
  std::deque<std::unique_ptr<LanguagePatterns>> records_;
  std::map<std::string, const LanguagePatterns*> by_extension_;
};

// A function-local static is initialised once even when several threads arrive together.
// kTablesBuilt below calls this at start-up and must stay beneath the pattern constants: their
// vectors are constructed at run time in the order written, and the Tables constructor reads them.
const Tables& GetTables() {
  static const Tables* tables = new Tables();  // never destroyed: used until exit
  return *tables;
}

// Build the tables while the program starts, so a defect shows before any
// command runs and no command pays for compilation in the middle of its work.
[[maybe_unused]] const bool kTablesBuilt = (GetTables(), KeywordTable(), true);

}  // namespace

const std::map<std::string, const LanguagePatterns*>& LanguagePatternTable() { return GetTables().by_extension(); }

const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& LanguageKeywords() {
  return KeywordTable();
}

// The end() test comes first, so a language without a set never dereferences the iterator. For
// example, "keyof" is a keyword for "typescript" but not for "javascript".
bool IsKeyword(std::string_view language, std::string_view name) {
  const auto& table = KeywordTable();
  auto it = table.find(language);
  return it != table.end() && it->second.count(name) > 0;
}

// Walks back from the end and stops at whichever comes first, a dot or a separator. "src/App.TSX"
// finds the dot at index 7 and gives ".tsx"; "a.b/Makefile" meets the slash first and gives "". A
// leading dot counts, so ".gitignore" is returned whole, and "name." gives just ".".
std::string PathExtension(std::string_view path) {
  // i is one past the byte being examined. An unsigned index counted down to 0 with i >= 0 would
  // never end, and this form also handles an empty path, where the loop does not run.
  for (size_t i = path.size(); i > 0; i--) {
    char ch = path[i - 1];
    // Both separators are accepted on every platform, so a backslash in a file name also ends the
    // search.
    if (ch == '/' || ch == '\\') return "";
    if (ch == '.') {
      std::string ext(path.substr(i - 1));
      for (char& e : ext) {
        // Converts ASCII letters only and does not depend on the locale; bytes of multi-byte UTF-8
        // characters pass through unchanged. 'T' is 84, and 84 - 65 + 97 is 116, 't'.
        if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
      }
      return ext;
    }
  }
  return "";
}

const LanguagePatterns* FindLanguagePatterns(std::string_view path) {
  std::string ext = PathExtension(path);
  // The table has no empty key, so this only spares a lookup. An extension that is present but not
  // listed, such as ".txt", reaches the same nullptr through the find below.
  if (ext.empty()) return nullptr;
  const auto& table = LanguagePatternTable();
  auto it = table.find(ext);
  return it == table.end() ? nullptr : it->second;
}

// Calls fn once per match, in order of position, before searching for the next. With the Go
// member-call pattern, "a.b(c.d(" first gives the match 1 to 4 with group 1 at 2 to 3, then
// resumes at 4 and gives 5 to 8 with group 1 at 6 to 7. The search from 8 finds nothing and ends
// the loop.
void ForEachMatch(const RE2& re, std::string_view content, const std::function<void(const PatternMatch&)>& fn) {
  const int ngroups = re.NumberOfCapturingGroups();
  // Slot 0 is the whole match, hence the extra one. The Go method pattern has two groups, so nsub
  // is 3 and group_count becomes 2. The cap keeps nsub within the nine elements of sub; groups
  // past the eighth still affect matching but are not reported.
  const int nsub = 1 + std::min<int>(ngroups, PatternMatch::kMaxGroups);
  re2::StringPiece text(content.data(), content.size());
  std::array<re2::StringPiece, 1 + PatternMatch::kMaxGroups> sub;
  // One object is reused for all matches, so a callback that wants to keep a match must copy it,
  // as FindAllMatches does. Slots beyond group_count keep their initial zeros, which is why
  // HasGroup checks the count before the offset.
  PatternMatch m;
  m.group_count = static_cast<size_t>(nsub - 1);
  size_t pos = 0;
  // pos may equal the size, which allows a last search at the very end of the text. The step past
  // an empty match can take it to size + 1, and that ends the loop.
  while (pos <= content.size()) {
    // The whole text is passed along with a start position instead of a shortened view. A
    // shortened view would make "^" match at each resume point, even in the middle of a line.
    if (!re.Match(text, pos, content.size(), RE2::UNANCHORED, sub.data(), nsub)) break;
    const char* base = content.data();
    // The pieces point into content, so subtracting its base gives byte offsets. The start can lie
    // on an earlier line than the name, because "\s+" also takes newlines: for PHP text "\n
    // public function run(" the method match starts at 0 while group 1 starts at 19. Use the
    // group's offset to locate the name.
    m.start = static_cast<size_t>(sub[0].data() - base);
    m.end = m.start + sub[0].size();
    for (int g = 1; g < nsub; g++) {
      // A null pointer marks a group that took no part. A group that matched empty text has a real
      // position and is stored with equal offsets, so the two cases stay distinct.
      if (sub[g].data() == nullptr) {
        m.groups[g - 1] = {PatternMatch::kNoPos, PatternMatch::kNoPos};
      } else {
        size_t s = static_cast<size_t>(sub[g].data() - base);
        m.groups[g - 1] = {s, s + sub[g].size()};
      }
    }
    fn(m);
    // None of the table's patterns can match the empty text; should one ever
    // do so, step over one byte so the scan still ends.
    pos = m.end > m.start ? m.end : m.end + 1;
  }
}

// Collects copies of the matches; no match gives an empty vector. The results hold offsets rather
// than text, so Group() must be given the same content that was searched.
std::vector<PatternMatch> FindAllMatches(const RE2& re, std::string_view content) {
  std::vector<PatternMatch> out;
  ForEachMatch(re, content, [&out](const PatternMatch& m) { out.push_back(m); });
  return out;
}

// Unlike CompileOne, this hands ownership to the caller and reports failure instead of aborting.
// The pattern is passed with its length, so it need not be null-terminated. error may be null, and
// on success *error is left as it was.
std::unique_ptr<RE2> CompilePattern(std::string_view pattern, std::string* error) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), PatternOptions());
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace quorix::trace
