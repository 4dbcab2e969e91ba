#include <sys/stat.h>

#include <climits>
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

const char kNewBuild[] = "#!/bin/sh\necho stand-in release 0.20.0\n";

// Runs a private copy of the built executable against the stand-in feed, so
// the copy is what gets replaced.
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = install_.Path("bin/quorix");
    std::filesystem::create_directories(install_.Path("bin"));
    std::filesystem::copy_file(QUORIX_BINARY, exe_);
  }

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {exe_, "update"});
    testutil::ProcessOptions opts;
    opts.cwd = install_.path();
    opts.env = {"QUORIX_UPDATE_URL=" + feed_.releaseURL(), "QUORIX_REPO_URL=https://example.test/owner/quorix",
                "TMPDIR=" + tmp_.path()};
    return testutil::RunProcess(args, opts);
  }

  void expectUntouched() {
    EXPECT_EQ(ReadFileOrDie(exe_), ReadFileOrDie(QUORIX_BINARY));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));
  }

  ReleaseFeed feed_;
  TempDir install_;
  TempDir tmp_;
  std::string exe_;
};

const std::string kHeader = "Checking for updates...\nCurrent version: 0.19.0\n";

TEST_F(UpdateCommand, AlreadyLatest) {
  feed_.publish("v0.19.0", testfeed::linuxRelease("0.19.0", kNewBuild));
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--check"}}) {
    ProcessResult r = run(flags);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + "Latest version:  v0.19.0\n\nYou are already running the latest version!\n");
    EXPECT_EQ(r.err, "");
  }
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
    std::filesystem::remove(exe_ + ".old");
    std::filesystem::copy_file(QUORIX_BINARY, exe_, std::filesystem::copy_options::overwrite_existing);
    std::string version = std::string(c.tag).substr(1);
    feed_.publish(c.tag, testfeed::linuxRelease(version, kNewBuild));
    ProcessResult r = run(c.flags);
    ASSERT_EQ(r.exit_code, 0) << c.tag << ": " << r.err;
    EXPECT_THAT(r.out, StartsWith(kHeader + "Latest version:  " + c.tag + "\n\nDownloading update...\n\rDownloading ["))
        << c.tag;
    EXPECT_THAT(r.out, EndsWith("\rDownloading [" + std::string(30, '#') + "] 100%\r" + std::string(60, ' ') +
                                "\nSuccessfully updated to " + c.tag +
                                "!\nPlease restart quorix to use the new version.\n"))
        << c.tag;
    EXPECT_EQ(ReadFileOrDie(exe_), kNewBuild);
    EXPECT_EQ(ReadFileOrDie(exe_ + ".old"), ReadFileOrDie(QUORIX_BINARY));
    ProcessResult ran = testutil::RunProcess({exe_});
    EXPECT_EQ(ran.out, "stand-in release 0.20.0\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

TEST_F(UpdateCommand, UnknownSizeShowsNoBar) {
  std::vector<testfeed::File> files = testfeed::linuxRelease("0.20.0", kNewBuild);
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
  testutil::RunProcess({"/usr/bin/chattr", "-i", dir});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: permission denied - cannot write to " + dir + "\n\nRun with sudo: sudo quorix update\n");
  expectUntouched();
}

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
