#include "indexer/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/strings.h"
#include "testutil/testutil.h"

namespace quorix::indexer {
namespace {

using testutil::TempDir;

const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SupportedExtensionsTest, TableInvariants) {
  auto table = supportedExtensionTable();
  EXPECT_EQ(table.size(), 56u);
  std::set<std::string> seen;
  for (const char* ext : table) {
    std::string e(ext);
    EXPECT_TRUE(seen.insert(e).second) << "duplicate " << e;
    EXPECT_EQ(e[0], '.') << e;
    EXPECT_EQ(core::ToLowerASCII(e), e) << e;
    EXPECT_EQ(e.find('.', 1), std::string::npos) << e;
  }
  EXPECT_EQ(supportedExtensions().size(), 56u);
}

TEST(SupportedExtensionsTest, Lookup) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"main.go", true},     {"analysis.R", true}, {"x/MAIN.GO", true}, {".env", true},
      {"README.MD", true},   {"Makefile", false},  {".gitignore", false}, {"a.tar.gz", false},
      {"dir.go/file", false}, {"noext.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSupportedFile(c.path), c.want) << c.path;
  EXPECT_EQ(fileExtension(".env"), ".env");
  EXPECT_EQ(fileExtension("a/b.c/Makefile"), "");
}

TEST(ScannerHelpersTest, MinifiedAndNull) {
  EXPECT_TRUE(isMinifiedFile("app.MIN.JS"));
  EXPECT_TRUE(isMinifiedFile("web/styles.bundle.css"));
  EXPECT_TRUE(isMinifiedFile("x.min.css"));
  EXPECT_FALSE(isMinifiedFile("min.js"));
  EXPECT_FALSE(isMinifiedFile("app.js"));
  EXPECT_TRUE(containsNull(std::string("a\0b", 3)));
  EXPECT_FALSE(containsNull("abc"));
  EXPECT_EQ(sha256Hex(""), kEmptySha256);
}

class ScannerTest : public ::testing::Test {
 protected:
  ScanResult Scan(const std::vector<std::string>& ignore = {}) {
    auto m = NewIgnoreMatcher(dir_.path(), ignore, "");
    EXPECT_TRUE(m.ok());
    Scanner s = NewScanner(dir_.path(), *m);
    auto r = s.Scan();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.value();
  }
  static std::vector<std::string> Paths(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.files) out.push_back(f.path);
    return out;
  }
  const FileInfo* Find(const ScanResult& r, const std::string& path) {
    for (const auto& f : r.files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
  TempDir dir_;
};

TEST_F(ScannerTest, AcceptsAndSkipsByTheRules) {
  dir_.WriteFile("exact.txt", std::string(kMaxFileSize, 'a'));
  dir_.WriteFile("over.txt", std::string(kMaxFileSize + 1, 'a'));
  dir_.WriteFile("app.MIN.JS", "x");
  dir_.WriteFile("web/styles.bundle.css", "x");
  dir_.WriteFile("min.js", "var a;");
  dir_.WriteFile("README.MD", "# hi\n");
  dir_.WriteFile("Makefile", "all:\n");
  dir_.WriteFile(".gitignore", "");
  dir_.WriteFile("latin1.txt", "caf\xE9\n");
  dir_.WriteFile("nul.go", std::string("pack\0age", 8));
  dir_.WriteFile("empty.py", "");
  dir_.WriteFile("a/one.go", "package a\n");
  dir_.WriteFile("b/two.go", "package a\n");

  ScanResult r = Scan();
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"README.MD", "a/one.go", "b/two.go", "empty.py", "exact.txt",
                                                 "min.js"}));
  EXPECT_EQ(r.skipped, (std::vector<std::string>{"app.MIN.JS (minified)", "over.txt (too large)",
                                                  "web/styles.bundle.css (minified)"}));
  const FileInfo* empty = Find(r, "empty.py");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->hash, kEmptySha256);
  EXPECT_EQ(Find(r, "exact.txt")->size, kMaxFileSize);
  EXPECT_EQ(Find(r, "a/one.go")->hash, Find(r, "b/two.go")->hash);
  EXPECT_EQ(Find(r, "a/one.go")->content, "package a\n");

  struct stat st;
  ASSERT_EQ(stat(dir_.Path("a/one.go").c_str(), &st), 0);
  EXPECT_EQ(Find(r, "a/one.go")->mod_time, st.st_mtim.tv_sec);
}

// Even a configuration whose ignore list was emptied never gets the
// project's own directory indexed: its config.yaml may hold API keys.
TEST_F(ScannerTest, OwnDirectoryIsNeverIndexed) {
  dir_.WriteFile(".quorix/config.yaml", "embedder:\n    api_key: sk-secret\n");
  dir_.WriteFile("sub/.quorix/config.yaml", "x: 1\n");
  dir_.WriteFile("main.go", "package main\n");
  EXPECT_EQ(Paths(Scan()), (std::vector<std::string>{"main.go"}));
  EXPECT_EQ(Paths(Scan({"vendor"})), (std::vector<std::string>{"main.go"}));
}

TEST_F(ScannerTest, LexicalOrderInterleavesFilesAndDirectories) {
  dir_.WriteFile("a.go", "x");
  dir_.WriteFile("a/b.go", "x");
  dir_.WriteFile("B.go", "x");
  dir_.WriteFile("a-b.go", "x");
  // Names are compared byte-wise per directory: "a" < "a-b.go" < "a.go".
  EXPECT_EQ(Paths(Scan()), (std::vector<std::string>{"B.go", "a/b.go", "a-b.go", "a.go"}));
}

TEST_F(ScannerTest, IgnoredDirectoryIsNotEnteredButScanFileReadsIt) {
  dir_.WriteFile("node_modules/lib/x.js", "module.exports = 1;\n");
  dir_.WriteFile(".gitignore", "*.log\n");
  dir_.WriteFile("app.log.md", "kept\n");
  dir_.WriteFile("src/main.go", "package main\n");
  ScanResult r = Scan({"node_modules"});
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"app.log.md", "src/main.go"}));

  Scanner s = NewScanner(dir_.path(), nullptr);
  auto f = s.ScanFile("node_modules/lib/x.js");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->path, "node_modules/lib/x.js");
  EXPECT_EQ((*f)->content, "module.exports = 1;\n");
}

TEST_F(ScannerTest, SymbolicLinksAreNotFollowedAsDirectories) {
  dir_.WriteFile("real/a.go", "package real\n");
  dir_.WriteFile("target.txt", "target text\n");
  dir_.WriteFile("assets/big.dat", std::string(kMaxFileSize + 10, 'b'));  // not indexed itself
  ASSERT_EQ(symlink("real", dir_.Path("linkdir").c_str()), 0);
  ASSERT_EQ(symlink("target.txt", dir_.Path("link.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path("assets/big.dat").c_str(), dir_.Path("big-link.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing.go", dir_.Path("dangling.go").c_str()), 0);
  ASSERT_EQ(symlink("loop.go", dir_.Path("loop.go").c_str()), 0);
  ASSERT_EQ(symlink(".", dir_.Path("real/self").c_str()), 0);
  ASSERT_EQ(symlink("..", dir_.Path("real/up").c_str()), 0);  // a directory loop if it were followed
  ASSERT_EQ(symlink("real", dir_.Path("dir-as.go").c_str()), 0);

  ScanResult r = Scan();
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"link.txt", "real/a.go", "target.txt"}));
  // Limit and size are those of the file read, not of the link.
  EXPECT_EQ(r.skipped, (std::vector<std::string>{"big-link.txt (too large)"}));
  EXPECT_EQ(Find(r, "link.txt")->size, 12);
  EXPECT_EQ(Find(r, "link.txt")->content, "target text\n");
}

// A link may point anywhere; only what lies inside the project (and not in
// its .quorix directory, which holds the configuration and its keys) is
// read through one. The rest is passed over like an unreadable file.
TEST_F(ScannerTest, LinksLeavingTheProjectAreNotRead) {
  TempDir outside;
  outside.WriteFile("credentials.py", "aws_secret = 'CANARY'\n");
  outside.WriteFile("dir/secret.py", "token = 'CANARY'\n");
  dir_.WriteFile("src/app.py", "def app():\n    pass\n");
  dir_.WriteFile(".quorix/config.yaml", "embedder:\n    api_key: CANARY\n");
  struct Link {
    const char* at;
    std::string target;
  } links[] = {
      {"inside.py", "src/app.py"},
      {"sub/absolute.py", dir_.Path("src/app.py")},
      {"sub/up.py", "../src/app.py"},
      {"chain.py", "inside.py"},
      {"config.py", outside.Path("credentials.py")},
      {"escape.py", "../" + core::BaseName(outside.path()) + "/credentials.py"},
      {"chain-out.py", "config.py"},
      {"keys.yaml", ".quorix/config.yaml"},
      {"outdir", outside.Path("dir")},
  };
  for (const Link& l : links) {
    std::filesystem::create_directories(std::filesystem::path(dir_.Path(l.at)).parent_path());
    ASSERT_EQ(symlink(l.target.c_str(), dir_.Path(l.at).c_str()), 0) << l.at;
  }
  ScanResult r = Scan();
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"chain.py", "inside.py", "src/app.py", "sub/absolute.py", "sub/up.py"}));
  EXPECT_TRUE(r.skipped.empty());
  for (const FileInfo& f : r.files) EXPECT_EQ(f.content, "def app():\n    pass\n") << f.path;

  // Single files, as the watch session reads them for change events; the
  // project reached through a link of its own works the same.
  TempDir links_home;
  std::string linked_root = links_home.Path("project");
  ASSERT_EQ(symlink(dir_.path().c_str(), linked_root.c_str()), 0);
  for (const std::string& root : {dir_.path(), linked_root}) {
    Scanner s = NewScanner(root, nullptr);
    for (const char* in : {"inside.py", "sub/absolute.py", "sub/up.py", "chain.py", "src/app.py"}) {
      auto f = s.ScanFile(in);
      ASSERT_TRUE(f.ok()) << in << ": " << f.error().message();
      ASSERT_TRUE(f->has_value()) << in;
      EXPECT_EQ((*f)->path, in);
    }
    for (const char* out : {"config.py", "escape.py", "chain-out.py", "keys.yaml", "outdir/secret.py"}) {
      auto f = s.ScanFile(out);
      ASSERT_FALSE(f.ok()) << out;
      EXPECT_EQ(f.error().message(), "open " + core::JoinPath(root, out) +
                                         ": symbolic link to a file outside the project, in its .quorix directory or "
                                         "in an ignored directory")
          << out;
    }
  }
}

// Nor through a link into an ignored directory: a cloned repository's
// notes.md -> .git/config would hand over the remote's token. A file of an
// ignored directory named directly is still read by ScanFile (its callers
// filter).
TEST_F(ScannerTest, LinksIntoIgnoredDirectoriesAreNotRead) {
  dir_.WriteFile(".git/config", "[remote \"origin\"]\n\turl = https://user:CANARY@example.com/r.git\n");
  dir_.WriteFile("node_modules/pkg/index.js", "module.exports = 'CANARY';\n");
  dir_.WriteFile("src/app.py", "def app():\n    pass\n");
  for (const auto& [at, target] : std::vector<std::pair<std::string, std::string>>{
           {"notes.md", ".git/config"}, {"lib.js", "node_modules/pkg/index.js"}, {"ok.py", "src/app.py"}}) {
    ASSERT_EQ(symlink(target.c_str(), dir_.Path(at).c_str()), 0) << at;
  }
  const std::vector<std::string> ignore = {".git", "node_modules"};
  EXPECT_EQ(Paths(Scan(ignore)), (std::vector<std::string>{"ok.py", "src/app.py"}));

  auto m = NewIgnoreMatcher(dir_.path(), ignore, "");
  ASSERT_TRUE(m.ok());
  Scanner s = NewScanner(dir_.path(), *m);
  for (const char* link : {"notes.md", "lib.js"}) {
    auto f = s.ScanFile(link);
    ASSERT_FALSE(f.ok()) << link;
    EXPECT_EQ(f.error().message(), "open " + dir_.Path(link) +
                                       ": symbolic link to a file outside the project, in its .quorix directory or "
                                       "in an ignored directory");
  }
  auto direct = s.ScanFile("node_modules/pkg/index.js");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_TRUE(direct->has_value());
}

TEST_F(ScannerTest, SpecialFilesDoNotHang) {
  ASSERT_EQ(mkfifo(dir_.Path("pipe.go").c_str(), 0644), 0);
  ASSERT_EQ(symlink("pipe.go", dir_.Path("pipe-link.go").c_str()), 0);
  dir_.WriteFile("ok.go", "package ok\n");
  EXPECT_EQ(Paths(Scan()), (std::vector<std::string>{"ok.go"}));

  Scanner s = NewScanner(dir_.path(), nullptr);
  auto f = s.ScanFile("pipe.go");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_FALSE(f->has_value());
}

TEST_F(ScannerTest, UnreadableFileIsPassedOver) {
  // Root reads files whatever their mode; the unopenable-path cases that
  // hold for root too (dangling links, link loops) are covered above.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  dir_.WriteFile("secret.go", "package s\n");
  ASSERT_EQ(chmod(dir_.Path("secret.go").c_str(), 0), 0);
  dir_.WriteFile("ok.go", "package ok\n");
  EXPECT_EQ(Paths(Scan()), (std::vector<std::string>{"ok.go"}));
  Scanner s = NewScanner(dir_.path(), nullptr);
  auto f = s.ScanFile("secret.go");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "open " + dir_.Path("secret.go") + ": permission denied");
}

TEST_F(ScannerTest, UnreadableRootGivesEmptyLists) {
  Scanner s = NewScanner(dir_.Path("does-not-exist"), nullptr);
  auto r = s.Scan();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(r->skipped.empty());
}

TEST_F(ScannerTest, TextCheckAcrossWordBoundaries) {
  struct Case {
    std::string content;
    bool indexable;
  } cases[] = {
      {"12345678", true},
      {"1234567\xC3\xA9", true},          // character straddles the 8-byte word
      {"abcdefgh\xE2\x82\xAC tail", true},
      {"\xEF\xBF\xBD", true},              // an encoded U+FFFD is valid text
      {std::string("abcdefghijk\0", 12), false},
      {std::string("\0", 1), false},
      {"1234567\xC3", false},              // truncated sequence at the end
      {"\xC0\x80 overlong", false},
      {"\xED\xA0\x80 surrogate", false},
      {"caf\xE9 latin-1", false},
  };
  Scanner s = NewScanner(dir_.path(), nullptr);
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "t" + std::to_string(i++) + ".txt";
    dir_.WriteFile(name, c.content);
    auto f = s.ScanFile(name);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->has_value(), c.indexable) << testing::PrintToString(c.content);
  }
}

TEST_F(ScannerTest, ScanFileOutcomes) {
  dir_.WriteFile("ok.go", "package ok\n");
  dir_.WriteFile("big.txt", std::string(kMaxFileSize + 1, 'x'));
  dir_.WriteFile("app.min.js", "x");
  dir_.WriteFile("latin1.txt", "caf\xE9\n");
  dir_.WriteFile("nul.txt", std::string("a\0b", 3));
  dir_.WriteFile("was-a-file.go/inner.go", "x");
  ASSERT_EQ(symlink("loop.go", dir_.Path("loop.go").c_str()), 0);
  ASSERT_EQ(symlink("ok.go", dir_.Path("link.go").c_str()), 0);
  Scanner s = NewScanner(dir_.path(), nullptr);

  for (const char* none : {"big.txt", "app.min.js", "latin1.txt", "nul.txt", "missing.min.js"}) {
    auto f = s.ScanFile(none);
    ASSERT_TRUE(f.ok()) << none << ": " << f.error().message();
    EXPECT_FALSE(f->has_value()) << none;
  }

  auto ok = s.ScanFile("link.go");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->path, "link.go");
  EXPECT_EQ((*ok)->size, 11);
  EXPECT_EQ((*ok)->hash, sha256Hex("package ok\n"));

  struct Case {
    const char* path;
    std::string want;
  } errors[] = {
      {"gone.go", "stat " + dir_.Path("gone.go") + ": no such file or directory"},
      {"loop.go", "stat " + dir_.Path("loop.go") + ": too many levels of symbolic links"},
      {"was-a-file.go", "read " + dir_.Path("was-a-file.go") + ": is a directory"},
  };
  for (const auto& c : errors) {
    auto f = s.ScanFile(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_EQ(f.error().message(), c.want);
  }
  EXPECT_TRUE(s.ScanFile("gone.go").error().IsNotExist());
}

}  // namespace
}  // namespace quorix::indexer
