/*
 * Runs the update command end to end on a private copy of the executable, with a local release
 * feed in place of the real one, and compares output, exit code and the bytes left on disk. Each
 * fixture test publishes or fails a release first, then starts the copy, whose environment points
 * it at that feed. The copy, its ".old" backup and the temporary directory are the shared state,
 * so tests that update repeatedly restore the first two between runs. The last two tests call the
 * progress bar and error helpers directly.
 */
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/update.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testutil/testutil.h"
#include "updater/release_feed.h"

namespace quorix::cli {
namespace {

using testfeed::ReleaseFeed;
using testutil::ProcessResult;
using testutil::ReadFileOrDie;
using testutil::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A real executable of this machine that prints "stand-in release 0.20.0".
const std::string kNewBuild = ReadFileOrDie(QUORIX_RELEASE_STANDIN);

// Runs a private copy of the built executable against the stand-in feed, so
// the copy is what gets replaced.
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = install_.Path("bin/quorix");
    std::filesystem::create_directories(install_.Path("bin"));
    std::filesystem::copy_file(QUORIX_BINARY, exe_);
  }

  // Puts the executable and "update" before the given flags, so {"--check"} runs as "quorix update
  // --check". TMPDIR points into the fixture, which lets a test check that no scratch files
  // remain.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {exe_, "update"});
    testutil::ProcessOptions opts;
    opts.cwd = install_.path();
    opts.env = {"QUORIX_UPDATE_URL=" + feed_.releaseURL(), "QUORIX_REPO_URL=https://example.test/owner/quorix",
                "TMPDIR=" + tmp_.path()};
    return testutil::RunProcess(args, opts);
  }

  // A replaced executable leaves its predecessor as ".old", so the absence of that file shows that
  // no swap was begun and then undone.
  void expectUntouched() {
    EXPECT_EQ(ReadFileOrDie(exe_), ReadFileOrDie(QUORIX_BINARY));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));
  }

  ReleaseFeed feed_;
  TempDir install_;
  TempDir tmp_;
  std::string exe_;
};

// The tests rely on the built executable reporting 0.19.0: a v0.19.0 release is then the current
// one and v0.20.0 an update.
const std::string kHeader = "Checking for updates...\nCurrent version: 0.19.0\n";

TEST_F(UpdateCommand, AlreadyLatest) {
  feed_.publish("v0.19.0", testfeed::linuxRelease("0.19.0", kNewBuild));
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--check"}}) {
    ProcessResult r = run(flags);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + "Latest version:  v0.19.0\n\nYou are already running the latest version!\n");
    EXPECT_EQ(r.err, "");
  }
  // With both flags the check still wins: --force only drops the "already running" line, and
  // nothing is downloaded.
  ProcessResult r = run({"--check", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kHeader + "Latest version:  v0.19.0\n");
  EXPECT_EQ(feed_.downloads(), 0);
  expectUntouched();
}

TEST_F(UpdateCommand, CheckReportsTheRelease) {
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", kNewBuild));
  ProcessResult r = run({"--check"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kHeader +
                       "Latest version:  v0.20.0\n\nUpdate available! Run 'quorix update' to install.\n"
                       "Release notes: https://example.test/owner/quorix/releases/tag/v0.20.0\n");
  EXPECT_EQ(feed_.downloads(), 0);
  expectUntouched();
}

TEST_F(UpdateCommand, InstallsAndTheNewBuildRuns) {
  struct Case {
    const char* tag;
    std::vector<std::string> flags;
  } cases[] = {{"v0.20.0", {}}, {"v0.19.0", {"--force"}}};
  for (const Case& c : cases) {
    // The previous case left the new build installed and a backup beside it. Both are reset so
    // that each case starts from the old build.
    std::filesystem::remove(exe_ + ".old");
    std::filesystem::copy_file(QUORIX_BINARY, exe_, std::filesystem::copy_options::overwrite_existing);
    std::string version = std::string(c.tag).substr(1);
    feed_.publish(c.tag, testfeed::linuxRelease(version, kNewBuild));
    ProcessResult r = run(c.flags);
    ASSERT_EQ(r.exit_code, 0) << c.tag << ": " << r.err;
    // Only the start and the end of the output are fixed, because the progress frames between them
    // depend on how the download arrives.
    EXPECT_THAT(r.out, StartsWith(kHeader + "Latest version:  " + c.tag + "\n\nDownloading update...\n\rDownloading ["))
        << c.tag;
    // The last frame is 49 characters wide (13 before the bar, 30 of bar, 6 after), so 60 blanks
    // after the carriage return wipe it completely.
    EXPECT_THAT(r.out, EndsWith("\rDownloading [" + std::string(30, '#') + "] 100%\r" + std::string(60, ' ') +
                                "\nSuccessfully updated to " + c.tag +
                                "!\nPlease restart quorix to use the new version.\n"))
        << c.tag;
    EXPECT_EQ(ReadFileOrDie(exe_), kNewBuild);
    EXPECT_EQ(ReadFileOrDie(exe_ + ".old"), ReadFileOrDie(QUORIX_BINARY));
    // Running the file shows that it was installed with execute permission. It prints 0.20.0 in
    // the v0.19.0 case too, since both releases carry the same build.
    ProcessResult ran = testutil::RunProcess({exe_});
    EXPECT_EQ(ran.out, "stand-in release 0.20.0\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

// However the update is interrupted, the installed path holds the old build
// or the new one whole: never a part of one, never nothing. The kills come
// at the moments that matter, seen from outside: the first change in the
// installation directory, a file there half written, and random moments.
TEST_F(UpdateCommand, KillDuringInstallNeverLeavesAPartialExecutable) {
  // Large enough that writing it takes a while (loaders ignore the padding).
  const std::string big = kNewBuild + std::string(size_t{64} << 20, '\0');
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", big));
  const std::string old_build = ReadFileOrDie(QUORIX_BINARY);
  const std::string bin = install_.Path("bin");
  auto start = [&] {
    testutil::ProcessOptions opts;
    opts.env = {"QUORIX_UPDATE_URL=" + feed_.releaseURL(), "QUORIX_REPO_URL=https://example.test/owner/quorix",
                "TMPDIR=" + tmp_.path()};
    return std::make_unique<testutil::Child>(std::vector<std::string>{exe_, "update"}, opts);
  };
  // One uninterrupted update proves that the padded build installs, and its duration sets the
  // scale for the random kills.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start()->Wait(), 0);
  const auto span = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(ReadFileOrDie(exe_), big);

  // The directory as the test sees it: each name with its inode and size.
  auto snapshot = [&] {
    std::map<std::string, std::pair<ino_t, off_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(bin)) {
      struct stat st;
      // A file can vanish between the listing and this call while the updater works; such an entry
      // is left out. A changed inode reveals a replacement even when the name and size stay the
      // same.
      if (::lstat(e.path().c_str(), &st) == 0) files[e.path().filename()] = {st.st_ino, st.st_size};
    }
    return files;
  };
  enum Trigger { kFirstChange, kHalfWritten, kRandom };
  // The fixed seed repeats the same fractions on every run, though the actual delays still follow
  // the measured duration.
  std::mt19937 rng(20240501);
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 9; round++) {
    std::filesystem::remove(exe_ + ".old");
    std::filesystem::copy_file(QUORIX_BINARY, exe_, std::filesystem::copy_options::overwrite_existing);
    const auto before = snapshot();
    // Nine rounds give each trigger three turns; round 4, for example, waits for a half-written
    // file.
    const Trigger trigger = static_cast<Trigger>(round % 3);
    auto child = start();
    if (trigger == kRandom) {
      // The range runs past 1.0 so that a kill may also land after the update is done. With a 2 s
      // update, 0.5 means a kill after 1 s.
      double at = std::uniform_real_distribution<double>(0.0, 1.1)(rng);
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(span * at));
    } else {
      // Polls without sleeping, since the states it looks for may be brief. If the child finishes
      // first the loop ends and the checks below still apply.
      while (child->Running()) {
        auto now = snapshot();
        bool fire = trigger == kFirstChange && now != before;
        for (const auto& [name, file] : now) {
          if (trigger == kHalfWritten && name != "quorix.old" && file.second > static_cast<off_t>(big.size() / 2) &&
              file.second < static_cast<off_t>(big.size())) {
            fire = true;
          }
        }
        if (fire) break;
      }
    }
    // SIGKILL cannot be caught, so the updater gets no chance to clean up. Waiting for its exit
    // ensures that nothing is still writing when the file is read.
    child->Signal(SIGKILL);
    child->Wait();
    ASSERT_TRUE(std::filesystem::exists(exe_)) << "round " << round << ": nothing installed";
    std::string now = ReadFileOrDie(exe_);
    ASSERT_TRUE(now == old_build || now == big) << "round " << round << ": " << now.size() << " bytes installed";
    (now == big ? new_seen : old_seen)++;
  }
  // The split is printed, not asserted, because it depends on timing.
  std::cout << "kill rounds: " << old_seen << " left the old build, " << new_seen << " the new one\n";
}

TEST_F(UpdateCommand, UnknownSizeShowsNoBar) {
  std::vector<testfeed::File> files = testfeed::linuxRelease("0.20.0", kNewBuild);
  // Without a size there is no total to take a percentage of, so the expected output goes straight
  // to the blanking line. With no varying frames, the whole text can be compared.
  files[1].size = 0;
  feed_.publish("v0.20.0", files);
  ProcessResult r = run({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kHeader + "Latest version:  v0.20.0\n\nDownloading update...\n\r" + std::string(60, ' ') +
                       "\nSuccessfully updated to v0.20.0!\nPlease restart quorix to use the new version.\n");
}

TEST_F(UpdateCommand, Failures) {
  std::string name = "quorix_0.20.0_linux_amd64.tar.gz";
  std::string archive = testfeed::makeTarGz({{"quorix", kNewBuild}});
  // A well-formed digest of other content, so the failure comes from the comparison and not from
  // parsing the checksum file.
  std::string wrong = testfeed::sha256Hex("x");
  struct Case {
    const char* what;
    int release_status;  // 0: publish `files`
    std::vector<testfeed::File> files;
    std::string err;
  } cases[] = {
      {"rate limit", 403, {}, "Error: failed to check for updates: GitHub API rate limit exceeded, try again later\n"},
      {"no releases", 404, {}, "Error: failed to check for updates: no releases found for this repository\n"},
      {"mismatch", 0, {{name, archive}, {"checksums.txt", wrong + "  " + name}},
       "Error: update failed: checksum verification failed: checksum mismatch: expected " + wrong + ", got " +
           testfeed::sha256Hex(archive) + "\n"},
      {"no asset", 0, {{"checksums.txt", ""}}, "Error: update failed: no release asset found for linux/amd64\n"},
  };
  for (const Case& c : cases) {
    if (c.release_status != 0) {
      feed_.failRelease(c.release_status, "{}");
    } else {
      feed_.publish("v0.20.0", c.files);
    }
    ProcessResult r = run({});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // A failed update changes nothing, which is also why the cases can follow one another without
    // restoring the executable.
    expectUntouched();
  }
}

TEST_F(UpdateCommand, ReadOnlyInstallDirectory) {
  std::string dir = install_.Path("bin");
  // Root passes permission bits, so the directory is made immutable instead.
  if (testutil::RunProcess({"/usr/bin/chattr", "+i", dir}).exit_code != 0) {
    GTEST_SKIP() << "chattr +i is not available on this file system";
  }
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", kNewBuild));
  ProcessResult r = run({});
  // The flag is cleared before any expectation, because an immutable directory would also block
  // removal of the temporary files.
  testutil::RunProcess({"/usr/bin/chattr", "-i", dir});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: permission denied - cannot write to " + dir + "\n\nRun with sudo: sudo quorix update\n");
  expectUntouched();
}

// Partial cells round down: 99 percent of 30 is 29.7, drawn as 29, so a full bar means at least
// 100. Values outside 0 to 100 are clamped, and INT_MAX must not overflow when scaled by the
// width.
TEST(UpdateHelpers, ProgressBar) {
  struct Case {
    int percent;
    std::string bar;
  } cases[] = {
      {0, std::string(30, '-')},
      {50, std::string(15, '#') + std::string(15, '-')},
      {99, std::string(29, '#') + "-"},
      {100, std::string(30, '#')},
      {250, std::string(30, '#')},
      {-5, std::string(30, '-')},
      {INT_MAX, std::string(30, '#')},
  };
  for (const Case& c : cases) EXPECT_EQ(progressBar(c.percent, 30), c.bar) << c.percent;
}

// The decision rests on the message text, ignoring case. An empty error is not a permission error,
// and neither is "operation not permitted".
TEST(UpdateHelpers, PermissionErrors) {
  struct Case {
    core::Error err;
    bool permission;
  } cases[] = {
      {core::Error(), false},
      {core::Error::New("open /x: Permission Denied"), true},
      {core::Error::New("no write permission in /usr/bin: ..."), true},
      {core::Error::New("ACCESS DENIED"), true},
      {core::Error::New("open /x: operation not permitted"), false},
      {core::Error::New("checksum mismatch"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPermissionError(c.err), c.permission) << c.err.message();
}

}  // namespace
}  // namespace quorix::cli
