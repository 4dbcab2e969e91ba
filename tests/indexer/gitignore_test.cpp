/*
 * These tests pin down which paths count as ignored and how an entry is added to a project's
 * .gitignore. They work from the inside out: first one pattern list matched against literal paths,
 * then a matcher built over a temporary directory tree that combines configured entries, nested
 * .gitignore files and an optional external file, then the helpers that expand "~" and edit the
 * file. The matcher tests lay out their files, HOME and log capture before they build the matcher,
 * because its warnings are expected during construction. HOME and the umask belong to the whole
 * process, so the tests that change them put them back.
 */
#include "indexer/gitignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "indexer/log_capture.h"
#include "testutil/testutil.h"

namespace quorix::indexer {
namespace {

using testutil::TempDir;

// The default `ignore` list of a new configuration.
const std::vector<std::string> kDefaultIgnore = {".git", "node_modules", "vendor", "dist", "build", ".quorix"};

TEST(GitignorePatternsTest, CaseTable) {
  struct Case {
    const char* patterns;
    const char* path;  // a trailing "/" marks a directory
    bool want;
  } cases[] = {
      // Basics: no slash matches at any depth, a match covers what is below.
      {"*.log", "a.log", true},
      {"*.log", "deep/er/a.log", true},
      {"*.log", "a.log.txt", false},
      {"node_modules", "node_modules/a/b.js", true},
      {"node_modules", "src/node_modules", true},
      {"# comment\n\n   \n", "# comment", false},
      {"\\#hash", "#hash", true},
      // Anchoring.
      {"/build", "build", true},
      {"/build", "src/build", false},
      {"doc/frotz", "doc/frotz", true},
      {"doc/frotz", "a/doc/frotz", false},
      {"doc/frotz/", "doc/frotz/x.txt", true},
      // Directory-only patterns.
      {"build/", "build", false},
      {"build/", "build/", true},
      {"build/", "build/out.js", true},
      {"build/", "src/build/out.js", true},
      // "*" and "?" stay within one element; "?" is one byte.
      {"src/*.go", "src/a.go", true},
      {"src/*.go", "src/x/a.go", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "a\xC3\xA9" "c", false},
      {"a??c", "a\xC3\xA9" "c", true},
      // "**".
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo/bar", "x/foo/bar", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/c", false},
      {"foo/**", "foo", false},
      {"foo/**", "foo/", false},
      {"foo/**", "foo/a/b", true},
      {"a**b", "axyb", true},
      {"a**b", "ax/yb", false},
      // Character classes.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]x", "]x", true},
      {"[[:digit:]]*.log", "7days.log", true},
      {"[[:digit:]]*.log", "days.log", false},
      {"[[:upper:][:digit:]]", "Q", true},
      {"[[:bogus:]]", "b", false},
      {"[abc", "[abc", false},  // unterminated: never matches
      {"x[\\]]", "x]", true},
      // Escapes and trailing spaces.
      {"foo\\ ", "foo ", true},
      {"foo  ", "foo", true},
      {"foo\\*", "foo*", true},
      {"foo\\*", "fooo", false},
      {"\\!important", "!important", true},
      {"  leading", "leading", true},
      {"crlf\r", "crlf", true},
      // Last match wins; no re-inclusion below an ignored directory.
      {"*.log\n!keep.log", "keep.log", false},
      {"*.log\n!keep.log", "other.log", true},
      {"!keep.log\n*.log", "keep.log", true},
      {"build/\n!build/keep.txt", "build/keep.txt", true},
      {"build/*\n!build/keep.txt", "build/keep.txt", false},
      {"*\n!*/\n!*.go", "src/main.go", false},
      {"*\n!*/\n!*.go", "src/readme.txt", true},
      // Case-sensitive.
      {"*.LOG", "a.log", false},
  };
  for (const auto& c : cases) {
    GitignorePatterns set = GitignorePatterns::FromText(c.patterns);
    // PrintToString escapes line feeds and odd bytes, so a failing multi-line pattern list still
    // prints as one readable line.
    EXPECT_EQ(set.Matches(c.path), c.want) << "patterns " << testing::PrintToString(std::string(c.patterns))
                                           << " path " << c.path;
  }
}

// Of the eight lines only "ok" becomes a pattern. "!" and "/" have nothing left after their
// prefix, "bad[" opens a class that is not closed, and "tail\\" ends in a backslash with nothing
// to escape.
TEST(GitignorePatternsTest, SkipsBlankCommentAndMalformedLines) {
  EXPECT_EQ(GitignorePatterns::FromLines({"", "   ", "# c", "!", "/", "ok", "bad[", "tail\\"}).size(), 1u);
}

class IgnoreMatcherTest : public ::testing::Test {
 protected:
  // A non-void function cannot use ASSERT, so a failed construction is reported with its message
  // and the code then goes on to value(). Files the matcher should see are written before this
  // call.
  std::shared_ptr<const IgnoreMatcher> Build(const std::vector<std::string>& ignore, const std::string& external = "") {
    auto m = NewIgnoreMatcher(dir_.path(), ignore, external);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.value();
  }
  // GoogleTest builds a new fixture object for each test, so no test sees another's files.
  TempDir dir_;
};

TEST_F(IgnoreMatcherTest, DefaultIgnoreEntries) {
  auto m = Build(kDefaultIgnore);
  EXPECT_TRUE(m->ShouldIgnore("node_modules/a/b.js"));
  EXPECT_TRUE(m->ShouldIgnore("src/vendor"));
  EXPECT_TRUE(m->ShouldIgnore(".git/config"));
  EXPECT_FALSE(m->ShouldIgnore("src/main.go"));
  EXPECT_FALSE(m->ShouldIgnore(""));
}

TEST_F(IgnoreMatcherTest, WildcardIgnoreEntryMatchesAsPattern) {
  auto m = Build({"*.log"});
  EXPECT_TRUE(m->ShouldIgnore("logs/app.log"));
  EXPECT_FALSE(m->ShouldIgnore("logs/app.txt"));
}

TEST_F(IgnoreMatcherTest, NestedGitignoresApplyBelowTheirDirectory) {
  dir_.WriteFile(".gitignore", "build/\n");
  dir_.WriteFile("sub/.gitignore", "*.tmp\n");
  auto m = Build({});
  // The pattern is directory-only and the path has no trailing slash, yet the matcher answers
  // true, whereas the bare pattern set in the case table answers false for the same pair.
  EXPECT_TRUE(m->ShouldIgnore("build"));
  EXPECT_TRUE(m->ShouldIgnore("build/out.js"));
  EXPECT_TRUE(m->ShouldIgnore("sub/x.tmp"));
  EXPECT_TRUE(m->ShouldIgnore("sub/deep/y.tmp"));
  EXPECT_FALSE(m->ShouldIgnore("x.tmp"));
  // "subway" merely begins with "sub". The scope of a nested file ends at a whole path element, so
  // a plain string prefix test would fail here.
  EXPECT_FALSE(m->ShouldIgnore("subway/x.tmp"));
  EXPECT_TRUE(m->ShouldIgnore("./sub/x.tmp"));
  EXPECT_TRUE(m->ShouldIgnore("build/"));
}

// The last match wins only within one file. The root file's "*.log" settles sub/keep.log, and the
// "!" line in sub cannot undo it, which differs from git, where the deeper file takes precedence.
TEST_F(IgnoreMatcherTest, NegationInAnotherFileDoesNotUnignore) {
  dir_.WriteFile(".gitignore", "*.log\n");
  dir_.WriteFile("sub/.gitignore", "!keep.log\n");
  auto m = Build({});
  EXPECT_TRUE(m->ShouldIgnore("sub/keep.log"));
}

// The leading slash ties "gen" to the directory holding the file: sub/gen/a.go is gen/a.go as seen
// from sub and matches, while sub/x/gen/a.go is x/gen/a.go and does not.
TEST_F(IgnoreMatcherTest, AnchoredPatternIsRelativeToItsFile) {
  dir_.WriteFile("sub/.gitignore", "/gen\n");
  auto m = Build({});
  EXPECT_TRUE(m->ShouldIgnore("sub/gen/a.go"));
  EXPECT_FALSE(m->ShouldIgnore("gen/a.go"));
  EXPECT_FALSE(m->ShouldIgnore("sub/x/gen/a.go"));
}

TEST_F(IgnoreMatcherTest, GitignoreInsideGitignoredDirectoryIsCollected) {
  dir_.WriteFile(".gitignore", "out/\n");
  dir_.WriteFile("gen/.gitignore", "*.pb.go\n");
  dir_.WriteFile("vendor/.gitignore", "*\n");  // not entered: named like an ignore entry
  auto m = Build({"vendor"});
  EXPECT_TRUE(m->ShouldIgnore("gen/a.pb.go"));
  EXPECT_FALSE(m->ShouldIgnore("gen/a.go"));
  // The entry "vendor" has to equal a whole path element, so a file name that just starts with it
  // is kept.
  EXPECT_FALSE(m->ShouldIgnore("src/vendored.go"));
}

// Ignore entries apply to what lies below the root, not to the root's own name. Otherwise a
// project kept in a directory called "dist" would lose its .gitignore rules.
TEST(IgnoreMatcherRootTest, RootNamedLikeIgnoreEntryIsStillWalked) {
  TempDir parent;
  std::string root = parent.Path("dist");
  parent.WriteFile("dist/.gitignore", "*.tmp\n");
  auto m = NewIgnoreMatcher(root, {"dist"}, "");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE((*m)->ShouldIgnore("a.tmp"));
  EXPECT_FALSE((*m)->ShouldIgnore("a.go"));
}

// A root that cannot be read is not an error: the caller gets a usable matcher that here ignores
// nothing.
TEST(IgnoreMatcherRootTest, UnreadableRootGivesEmptyMatcher) {
  auto m = NewIgnoreMatcher("/nonexistent/quorix-root", {}, "");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*m)->ShouldIgnore("a.go"));
}

// a/loop points back to the root, so a walk that followed it would see a/loop/a/loop and so on.
// "self" points to itself and cannot be resolved at all. Neither may stop a/.gitignore from being
// collected.
TEST_F(IgnoreMatcherTest, SymlinkLoopDoesNotTrapTheWalk) {
  dir_.WriteFile("a/.gitignore", "*.tmp\n");
  ASSERT_EQ(symlink("..", dir_.Path("a/loop").c_str()), 0);
  ASSERT_EQ(symlink("self", dir_.Path("self").c_str()), 0);
  auto m = Build({});
  EXPECT_TRUE(m->ShouldIgnore("a/x.tmp"));
  EXPECT_FALSE(m->ShouldIgnore("a/x.go"));
}

// Sets HOME for the lifetime of the object and restores it on destruction, also when an ASSERT
// leaves the test early. An unset HOME is remembered apart from an empty one, so it is unset again
// and not left as "".
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home) {
    const char* old = std::getenv("HOME");
    had_ = old != nullptr;
    // The value is copied because the pointer from getenv may no longer be valid after setenv.
    if (had_) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (had_) setenv("HOME", old_.c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(IgnoreMatcherTest, ExternalGitignoreFromHome) {
  TempDir home;
  home.WriteFile("global.ignore", "*.secret\n");
  HomeOverride h(home.path());
  LogCapture log;
  auto m = Build({}, "~/global.ignore");
  EXPECT_TRUE(m->ShouldIgnore("a/b.secret"));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(IgnoreMatcherTest, MissingExternalGitignoreWarnsOnce) {
  TempDir home;
  HomeOverride h(home.path());
  dir_.WriteFile(".gitignore", "*.tmp\n");
  LogCapture log;
  auto m = Build({"dist"}, "~/missing.ignore");
  std::string text = log.Text();
  std::string want = "Warning: external gitignore file not found: " + home.path() + "/missing.ignore\n";
  ASSERT_GE(text.size(), want.size());
  // Only the end of the text is compared, which leaves room for a prefix in front of the message.
  // The first line feed being the last character then proves that there was a single line.
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;
  EXPECT_TRUE(m->ShouldIgnore("a.tmp"));
  EXPECT_TRUE(m->ShouldIgnore("dist/x.js"));
}

// A path that exists but cannot be read gets a different warning from a missing one, and the
// matcher is still built.
TEST_F(IgnoreMatcherTest, UnreadableExternalGitignoreWarns) {
  TempDir other;
  LogCapture log;
  auto m = Build({}, other.path());  // a directory cannot be read as a file
  EXPECT_NE(log.Text().find("Warning: failed to load external gitignore: read " + other.path() +
                            ": is a directory"),
            std::string::npos)
      << log.Text();
}

TEST_F(IgnoreMatcherTest, ConcurrentQueries) {
  dir_.WriteFile(".gitignore", "*.log\nbuild/\n");
  auto m = Build(kDefaultIgnore);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        // The threads share one matcher without a lock. They only count wrong answers, in an
        // atomic, and the test checks the total after all have been joined.
        if (!m->ShouldIgnore("x/y/a.log") || m->ShouldIgnore("src/main.go")) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// "~" is replaced only when it is the whole path or is followed directly by "/". Another user's
// home and a "~" further in are left as they are.
TEST(ExpandTildeTest, Table) {
  HomeOverride h("/home/tester");
  EXPECT_EQ(expandTilde("~"), "/home/tester");
  EXPECT_EQ(expandTilde("~/x/.gitignore"), "/home/tester/x/.gitignore");
  EXPECT_EQ(expandTilde("~bob/x"), "~bob/x");
  EXPECT_EQ(expandTilde("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(expandTilde("rel"), "rel");
}

// --- AddToGitignore ---------------------------------------------------------

TEST(AddToGitignoreTest, AppendsWithLineFeedWhenMissing) {
  // The file lacks a final line feed, so one must be added first, or the result would be the
  // single line "node_modules.quorix/".
  TempDir dir;
  dir.WriteFile(".gitignore", "node_modules");
  ASSERT_TRUE(AddToGitignore(dir.path(), ".quorix/").ok());
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(".gitignore")), "node_modules\n.quorix/\n");
  // A second call finds the line and writes nothing.
  ASSERT_TRUE(AddToGitignore(dir.path(), ".quorix/").ok());
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(".gitignore")), "node_modules\n.quorix/\n");
}

// A cloned repository may hold .gitignore -> ~/.bashrc: init must not
// append there. A link inside the project is followed.
TEST(AddToGitignoreTest, NeverWritesThroughALinkOutOfTheProject) {
  TempDir outside, dir;
  std::string rc = outside.WriteFile("bashrc", "export X=1\n");
  ASSERT_EQ(symlink(rc.c_str(), dir.Path(".gitignore").c_str()), 0);
  core::Error err = AddToGitignore(dir.path(), ".quorix/");
  EXPECT_EQ(err.message(), "open " + dir.Path(".gitignore") + ": symbolic link to a file outside the project");
  // The error alone is not enough: the link's target must also be unchanged.
  EXPECT_EQ(testutil::ReadFileOrDie(rc), "export X=1\n");
  // Dangling, it would create its target.
  ASSERT_EQ(unlink(dir.Path(".gitignore").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path("created").c_str(), dir.Path(".gitignore").c_str()), 0);
  EXPECT_FALSE(AddToGitignore(dir.path(), ".quorix/").ok());
  EXPECT_FALSE(core::PathExists(outside.Path("created")));

  TempDir inside;
  inside.WriteFile("config/ignore", "build/\n");
  // A relative link target is resolved from the directory of the link, so this one stays inside
  // the project, and the entry lands in config/ignore.
  ASSERT_EQ(symlink("config/ignore", inside.Path(".gitignore").c_str()), 0);
  ASSERT_TRUE(AddToGitignore(inside.path(), ".quorix/").ok());
  EXPECT_EQ(testutil::ReadFileOrDie(inside.Path("config/ignore")), "build/\n.quorix/\n");
}

// White space around a line is ignored, including the carriage return of a CRLF file, so those
// rows stay as they are. ".quorix" and "/.quorix/" are different text, whatever they would match,
// so the entry is appended. An empty file gets no blank line in front.
TEST(AddToGitignoreTest, OnlyTheExactTrimmedLineCounts) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"  .quorix/  \n", "  .quorix/  \n"},
      {".quorix\n", ".quorix\n.quorix/\n"},
      {"/.quorix/\n", "/.quorix/\n.quorix/\n"},
      {"", ".quorix/\n"},
      {"a\r\n.quorix/\r\n", "a\r\n.quorix/\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.WriteFile(".gitignore", c.content);
    ASSERT_TRUE(AddToGitignore(dir.path(), ".quorix/").ok()) << c.content;
    EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(".gitignore")), c.want) << c.content;
  }
}

TEST(AddToGitignoreTest, CreatesFileWith0644) {
  TempDir dir;
  // With the umask cleared, the mode on disk is the one the code asked for. Under a common umask
  // of 022, a file created with 0666 would also end up as 0644 and pass. The old mask is restored
  // before the first ASSERT, which could leave the test.
  mode_t old = umask(0);
  core::Error err = AddToGitignore(dir.path(), ".quorix/");
  umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(".gitignore")), ".quorix/\n");
  struct stat st;
  ASSERT_EQ(stat(dir.Path(".gitignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AddToGitignoreTest, OverlongLineIsAnError) {
  TempDir dir;
  // This is 65537 bytes, one over the limit of 65536, and the line feed is not counted. The file
  // must come through the failed call unchanged.
  std::string content(64 * 1024 + 1, 'x');
  dir.WriteFile(".gitignore", content + "\n");
  core::Error err = AddToGitignore(dir.path(), ".quorix/");
  EXPECT_EQ(err.message(), "read " + dir.Path(".gitignore") + ": line longer than 64 KiB");
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(".gitignore")), content + "\n");
  // A line of exactly 64 KiB is fine.
  dir.WriteFile(".gitignore", std::string(64 * 1024, 'y'));
  ASSERT_TRUE(AddToGitignore(dir.path(), ".quorix/").ok());
}

TEST(AddToGitignoreTest, DirectoryInPlaceOfFile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path(".gitignore").c_str(), 0755), 0);
  core::Error err = AddToGitignore(dir.path(), ".quorix/");
  EXPECT_EQ(err.message(), "read " + dir.Path(".gitignore") + ": is a directory");
}

// A missing file is a successful "not found" and not an error, so callers need no special case for
// a project without a .gitignore.
TEST(PatternExistsTest, MissingFileIsNotFound) {
  TempDir dir;
  auto r = patternExists(dir.Path(".gitignore"), ".quorix/");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace quorix::indexer
