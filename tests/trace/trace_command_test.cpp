// The trace commands, run as the real executable against a project whose
// symbol index was built by the extractor and the store.
#include <gtest/gtest.h>

#include <string>

#include "core/fs.h"
#include "testutil/testutil.h"
#include "trace/extractor.h"
#include "trace/store.h"

namespace quorix::trace {
namespace {

const core::Context kCtx = core::Context::Background();

class TraceCommand : public ::testing::Test {
 protected:
  void SetUp() override { dir_.WriteFile(".quorix/config.yaml", "version: 1\n"); }

  // Extracts and indexes `files` (path, content) and writes symbols.gob.
  void Index(const std::vector<std::pair<std::string, std::string>>& files) {
    GOBSymbolStore store(dir_.Path(".quorix/symbols.gob"));
    RegexExtractor ex = NewRegexExtractor();
    for (const auto& [path, content] : files) {
      auto r = ex.ExtractAll(kCtx, path, content);
      ASSERT_TRUE(r.ok());
      store.SaveFile(kCtx, path, r->symbols, r->references);
    }
    ASSERT_TRUE(store.Persist(kCtx).ok());
  }

  testutil::ProcessResult Run(const std::vector<std::string>& args, const std::string& cwd = "") {
    return testutil::RunQuorix(args, {.cwd = cwd.empty() ? dir_.path() : cwd, .stdin_null = true});
  }

  testutil::TempDir dir_;
};

const char* kMainGo =
    "package main\n"
    "\n"
    "func Foo() {\n"
    "\tBar()\n"
    "}\n"
    "\n"
    "func Bar() {\n"
    "}\n"
    "\n"
    "var x = Foo()\n"
    "\n"
    "type Server struct {\n"
    "}\n";

TEST_F(TraceCommand, TextReports) {
  Index({{"a.go", kMainGo}});
  const std::string rule(60, '-');
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"trace", "callers", "Foo"},
       "Symbol: Foo (function)\nFile: a.go:3\n\nCallers (2):\n" + rule +
           "\n\n1. Foo\n   Defined: a.go:3\n   Calls at: a.go:3\n   Context: func Foo() {\n"
           "\n2. <top-level>\n   Defined: a.go:0\n   Calls at: a.go:10\n   Context: var x = Foo()\n"},
      {{"trace", "callees", "Foo", "--mode", "precise"},
       "Symbol: Foo (function)\nFile: a.go:3\n\nCallees (2):\n" + rule +
           "\n\n1. Foo\n   Defined: a.go:3\n   Called at: a.go:3\n"
           "\n2. Bar\n   Defined: a.go:7\n   Called at: a.go:4\n"},
      {{"trace", "callers", "Server"},
       "Symbol: Server (type)\nFile: a.go:12\n\nCallers (0):\n" + rule + "\nNo callers found.\n"},
      {{"trace", "callees", "Server"},
       "Symbol: Server (type)\nFile: a.go:12\n\nCallees (0):\n" + rule + "\nNo callees found.\n"},
      {{"trace", "callers", "foo"}, "No symbol found: foo\n"},
      {{"trace", "callees", "Nope"}, "No symbol found: Nope\n"},
      {{"trace", "graph", "Foo", "-d", "1"},
       "Call Graph for: Foo (depth: 1)\n" + std::string(60, '=') +
           "\n\nNodes (2):\n  - Bar (function) @ a.go:7\n  - Foo (function) @ a.go:3\n"
           "\nEdges (4):\n  Foo -> Foo [a.go:3]\n  Foo -> Bar [a.go:4]\n  Foo -> Bar [a.go:4]\n  Bar -> Bar [a.go:7]\n"},
      {{"trace", "graph", "Foo", "--depth", "0"},
       "Call Graph for: Foo (depth: 0)\n" + std::string(60, '=') +
           "\n\nNodes (1):\n  - Foo (function) @ a.go:3\n\nEdges (2):\n  Foo -> Foo [a.go:3]\n  Foo -> Bar [a.go:4]\n"},
      {{"trace", "graph", "Foo", "--depth=-1"},
       "Call Graph for: Foo (depth: -1)\n" + std::string(60, '=') + "\n\nNodes (0):\n\nEdges (0):\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    std::string what = c.args[1] + " " + c.args[2];
    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << what;
    EXPECT_EQ(r.err, "") << what;
  }
}

TEST_F(TraceCommand, JsonOutput) {
  Index({{"a.go", kMainGo}});
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"trace", "callers", "Nope", "--json"}, "{\n  \"query\": \"Nope\",\n  \"mode\": \"fast\"\n}\n"},
      {{"trace", "callees", "Nope", "--json", "-m", "precise"},
       "{\n  \"query\": \"Nope\",\n  \"mode\": \"precise\"\n}\n"},
      {{"trace", "callers", "Server", "--json"},
       "{\n  \"query\": \"Server\",\n  \"mode\": \"fast\",\n  \"symbol\": {\n    \"name\": \"Server\",\n"
       "    \"kind\": \"type\",\n    \"file\": \"a.go\",\n    \"line\": 12,\n"
       "    \"signature\": \"type Server struct {\",\n    \"exported\": true,\n    \"language\": \"go\"\n  }\n}\n"},
      {{"trace", "graph", "Nope", "--json"},
       "{\n  \"query\": \"Nope\",\n  \"mode\": \"fast\",\n  \"graph\": {\n    \"root\": \"Nope\",\n"
       "    \"nodes\": {},\n    \"edges\": [],\n    \"depth\": 2\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.args[1] << " " << c.args[2];
  }

  // A caller at top level: the raw output escapes the angle brackets.
  auto r = Run({"trace", "callers", "Foo", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string top =
      "    {\n"
      "      \"symbol\": {\n"
      "        \"name\": \"\\u003ctop-level\\u003e\",\n"
      "        \"kind\": \"\",\n"
      "        \"file\": \"a.go\",\n"
      "        \"line\": 0,\n"
      "        \"language\": \"\"\n"
      "      },\n"
      "      \"call_site\": {\n"
      "        \"file\": \"a.go\",\n"
      "        \"line\": 10,\n"
      "        \"context\": \"var x = Foo()\"\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}\n";
  ASSERT_GE(r.out.size(), top.size());
  EXPECT_EQ(r.out.substr(r.out.size() - top.size()), top) << r.out;

  r = Run({"trace", "graph", "Foo", "--json", "--depth", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"nodes\": {\n      \"Foo\": {\n        \"name\": \"Foo\",\n        \"kind\": \"function\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"call_type\": \"direct\""), std::string::npos) << r.out;
}

TEST_F(TraceCommand, LongContextIsCut) {
  std::string line = "\tFoo(\"" + std::string(93, 'x') + "\")";  // 100 bytes once the tab is trimmed
  std::string body = "func Foo() {\n}\n\nfunc Use() {\n" + line + "\n}\n";
  Index({{"a.go", body}});
  auto r = Run({"trace", "callers", "Foo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string context = line.substr(1);  // the trimmed line
  ASSERT_EQ(context.size(), 100u);
  EXPECT_NE(r.out.find("   Context: " + context.substr(0, 77) + "...\n"), std::string::npos) << r.out;
}

TEST_F(TraceCommand, Failures) {
  struct Case {
    const char* what;
    std::string index;  // content of symbols.gob; "-" for none
    std::string want_err;
  } cases[] = {
      {"no index yet", "-", "Error: symbol index is empty. Run 'quorix watch' first to build the index\n"},
      {"zero-byte index", "", "Error: failed to load symbol index: failed to decode symbol index: EOF\n"},
      {"damaged index", "\x05\xff\x81\x03\x01",
       "Error: failed to load symbol index: failed to decode symbol index: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir_.Path(".quorix/symbols.gob");
    std::remove(path.c_str());
    if (c.index != "-") dir_.WriteFile(".quorix/symbols.gob", c.index);
    for (const char* cmd : {"callers", "callees", "graph"}) {
      auto r = Run({"trace", cmd, "Foo"});
      EXPECT_EQ(r.exit_code, 1) << c.what << " " << cmd;
      EXPECT_EQ(r.out, "") << c.what << " " << cmd;
      EXPECT_EQ(r.err, c.want_err) << c.what << " " << cmd;
    }
    // The commands only read: no index appears, a damaged one stays as it was.
    if (c.index == "-") EXPECT_FALSE(core::PathExists(path)) << c.what;
    else EXPECT_EQ(testutil::ReadFileOrDie(path), c.index) << c.what;
  }
  // An index of files without symbols is empty too.
  Index({{"notes.txt", "Foo()\n"}, {"empty.go", "package x\n"}});
  auto r = Run({"trace", "callers", "Foo", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: symbol index is empty. Run 'quorix watch' first to build the index\n");
  // Outside any project.
  testutil::TempDir elsewhere;
  r = Run({"trace", "graph", "Foo"}, elsewhere.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// An agent must not mistake a truncated answer for a complete one: a JSON
// write that fails is the command's failure.
TEST_F(TraceCommand, FailedJSONWriteIsAnError) {
  Index({{"a.go", kMainGo}});
  testutil::ProcessOptions opts;
  opts.cwd = dir_.path();
  for (const char* cmd : {"callers", "callees", "graph"}) {
    auto r = testutil::RunProcess(
        {"/bin/sh", "-c", std::string("exec \"$0\" trace ") + cmd + " Foo --json >/dev/full", QUORIX_BINARY}, opts);
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.err, "Error: failed to write trace result to standard output\n") << cmd;
  }
}

}  // namespace
}  // namespace quorix::trace
