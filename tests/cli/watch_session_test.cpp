/*
 * Calls the helpers behind a watch session directly with fixed inputs, without starting a watcher:
 * the chunk size corrections, the choice of traced files, the progress bar and the rule for when
 * the configuration is due to be saved. The last test alone touches the disk, saving an index time
 * into a configuration in its own temporary directory. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "cli/watch_session.h"
#include "config/config.h"
#include "testutil/testutil.h"

namespace quorix::cli {
namespace {

// A size of zero or less falls back to 512. A negative overlap becomes 50 but zero is kept, and an
// overlap that is not smaller than the size shrinks to a tenth of it: {100, 250} gives 10, and {5,
// 7} gives 5 / 10 = 0 in whole numbers.
TEST(WatchSessionTest, ChunkingCorrections) {
  struct Case {
    int64_t size, overlap, want_size, want_overlap;
  } cases[] = {{512, 50, 512, 50}, {0, 50, 512, 50}, {-3, -1, 512, 50}, {100, 100, 100, 10}, {100, 250, 100, 10},
               {5, 7, 5, 0}, {600, 0, 600, 0}};
  for (const auto& c : cases) {
    int64_t size, overlap;
    sessionChunking({c.size, c.overlap}, &size, &overlap);
    EXPECT_EQ(size, c.want_size) << c.size << "/" << c.overlap;
    EXPECT_EQ(overlap, c.want_overlap) << c.size << "/" << c.overlap;
  }
}

TEST(WatchSessionTest, TracedExtensions) {
  config::Config cfg;
  // A Config that was only default-constructed still yields nine extensions, so tracing does not
  // depend on the list being filled in.
  EXPECT_EQ(tracedExtensions(cfg),
            (std::vector<std::string>{".go", ".js", ".ts", ".jsx", ".tsx", ".py", ".php", ".java", ".cs"}));
  cfg = config::DefaultConfig();
  EXPECT_EQ(tracedExtensions(cfg).size(), 16u);
  std::vector<std::string> ext = {".go", ".py"};
  EXPECT_TRUE(isTracedLanguage("a/b/main.GO", ext));
  EXPECT_TRUE(isTracedLanguage("x.py", ext));
  // The dot must belong to the last path component, whichever separator ends the directory part.
  EXPECT_FALSE(isTracedLanguage("dir.go/readme", ext));
  EXPECT_FALSE(isTracedLanguage("dir.go\\readme", ext));
  EXPECT_FALSE(isTracedLanguage("main.rs", ext));
  EXPECT_FALSE(isTracedLanguage("Makefile", ext));
}

TEST(WatchSessionTest, ProgressLine) {
  EXPECT_EQ(progressLine(0, 0, "x"), "");
  std::string full(20, 0);
  EXPECT_EQ(progressLine(1, 2, "src/a.go"),
            "\rIndexing [\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88\xE2\x96\x88"
            "\xE2\x96\x88\xE2\x96\x88\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96"
            "\x91\xE2\x96\x91\xE2\x96\x91\xE2\x96\x91]  50% (1/2) src/a.go");
  std::string p35(35, 'a'), p36 = "b" + std::string(35, 'c');
  // A path of 35 characters is shown whole. One of 36 loses its start, so the leading b goes and
  // the end, which names the file, stays visible.
  EXPECT_NE(progressLine(3, 3, p35).find(" (3/3) " + p35), std::string::npos);
  EXPECT_NE(progressLine(3, 3, p36).find(" (3/3) ..." + std::string(32, 'c')), std::string::npos);
  EXPECT_NE(progressLine(3, 3, "x").find("100%"), std::string::npos);
}

TEST(WatchSessionTest, ConfigSaveDueAfterThirtySeconds) {
  using core::Time;
  // An unset last save counts as due at once.
  EXPECT_TRUE(configSaveDue(Time(), Time::FromUnix(1000)));
  struct Case {
    Time last, now;
    bool want;
  } cases[] = {
      {Time::FromUnix(1000), Time::FromUnix(1029, 999'999'999), false},
      {Time::FromUnix(1000), Time::FromUnix(1030), true},
      // 29.2 seconds, although the whole seconds differ by 30.
      {Time::FromUnix(1010, 900'000'000), Time::FromUnix(1040, 100'000'000), false},
      {Time::FromUnix(1010, 900'000'000), Time::FromUnix(1040, 900'000'000), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configSaveDue(c.last, c.now), c.want) << c.last.FormatRFC3339Nano() << " " << c.now.FormatRFC3339Nano();
  }
}

TEST(WatchSessionTest, SavingTheIndexTimeKeepsUserEdits) {
  testutil::TempDir dir;
  ASSERT_TRUE(config::Save(config::DefaultConfig(), dir.path()).ok());
  // A user edit made while the session runs.
  dir.WriteFile(".quorix/config.yaml", "embedder:\n    provider: builtin\nchunking:\n    size: 900\n");
  auto when = core::Time::ParseRFC3339("2025-03-04T05:06:07+01:00");
  ASSERT_TRUE(saveLastIndexTime(dir.path(), *when).ok());
  auto loaded = config::Load(dir.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->embedder.provider, "builtin");
  EXPECT_EQ(loaded->chunking.size, 900);
  EXPECT_TRUE(loaded->watch.last_index_time == *when);

  // A file that cannot be parsed makes the save fail and stays byte for byte as the user left it.
  dir.WriteFile(".quorix/config.yaml", "chunking: [broken\n");
  EXPECT_FALSE(saveLastIndexTime(dir.path(), *when).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(".quorix/config.yaml")), "chunking: [broken\n");
}

}  // namespace
}  // namespace quorix::cli
