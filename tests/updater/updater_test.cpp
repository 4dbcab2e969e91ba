#include "updater/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testutil/testutil.h"
#include "updater/archive.h"
#include "updater/executable.h"
#include "updater/release_feed.h"

namespace quorix::updater {
namespace {

using testfeed::File;
using testfeed::ReleaseFeed;
using testutil::ReadFileOrDie;
using testutil::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Release builds as the format check sees them: executables for linux/amd64.
const std::string kNewBuild = testfeed::linuxBuild("new build");
const std::string kNewerBuild = testfeed::linuxBuild("newer build");

// An installation to replace: a stand-in executable in its own directory,
// and TMPDIR pointed at a private directory so leftovers can be seen.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = install_.WriteFile("bin/quorix", "old build");
    ASSERT_EQ(chmod(exe_.c_str(), 0755), 0);
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  Updater make(const std::string& version, const std::string& os = "linux", const std::string& arch = "amd64") {
    Settings s;
    s.release_url = feed_.releaseURL();
    s.repository_url = "https://example.test/owner/quorix";
    s.os = os;
    s.arch = arch;
    s.executable_path = exe_;
    return Updater(version, s);
  }

  bool tmpIsEmpty() const { return std::filesystem::is_empty(tmp_.path()); }

  ReleaseFeed feed_;
  TempDir install_;
  TempDir tmp_;
  std::string exe_;
  std::string old_tmpdir_;
};

TEST(AssetNames, PerPlatform) {
  struct Case {
    const char* os;
    const char* arch;
    const char* name;
  } cases[] = {
      {"linux", "amd64", "quorix_1.2.3_linux_amd64.tar.gz"},
      {"linux", "arm64", "quorix_1.2.3_linux_arm64.tar.gz"},
      {"darwin", "amd64", "quorix_1.2.3_darwin_amd64.tar.gz"},
      {"darwin", "arm64", "quorix_1.2.3_darwin_arm64.tar.gz"},
      {"windows", "amd64", "quorix_1.2.3_windows_amd64.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssetName("1.2.3", c.os, c.arch), c.name) << c.os << "/" << c.arch;
}

TEST(DefaultSettings, EnvironmentOverridesTheBuiltInAddresses) {
  setenv("QUORIX_UPDATE_URL", "http://127.0.0.1:1/repos/a/b/releases/latest", 1);
  setenv("QUORIX_REPO_URL", "http://127.0.0.1:1/a/b", 1);
  Settings s = DefaultSettings();
  unsetenv("QUORIX_UPDATE_URL");
  unsetenv("QUORIX_REPO_URL");
  EXPECT_EQ(s.release_url, "http://127.0.0.1:1/repos/a/b/releases/latest");
  EXPECT_EQ(s.repository_url, "http://127.0.0.1:1/a/b");
  Settings d = DefaultSettings();
  EXPECT_THAT(d.release_url, StartsWith("https://api.github.com/repos/"));
  EXPECT_THAT(d.release_url, testing::EndsWith("/releases/latest"));
  EXPECT_EQ(d.timeout, std::chrono::seconds(60));
  EXPECT_TRUE(d.executable_path.empty());
}

TEST_F(UpdaterTest, VersionComparison) {
  struct Case {
    const char* current;
    const char* tag;
    bool available;
  } cases[] = {
      {"0.19.0", "v0.19.0", false}, {"v0.19.0", "0.19.0", false}, {"v0.19.0", "v0.19.0", false},
      {"0.19.0", "v0.20.0", true},  {"0.21.0", "v0.20.0", true},  {"1.2", "v1.2.0", true},
      {"dev", "v9.9.9", false},     {"vdev", "v1.0.0", false},    {"vv1.0", "v1.0", true},
  };
  for (const Case& c : cases) {
    feed_.publish(c.tag, {});
    core::Result<CheckResult> r = make(c.current).CheckForUpdate(core::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->update_available, c.available) << c.current << " vs " << c.tag;
    EXPECT_EQ(r->current_version, c.current);
    EXPECT_EQ(r->latest_version, c.tag);
    EXPECT_EQ(r->release_url, std::string("https://example.test/owner/quorix/releases/tag/") + c.tag);
    EXPECT_EQ(r->published_at, "2024-05-01T10:00:00Z");
  }
  httplib::Headers h = feed_.lastReleaseHeaders();
  EXPECT_EQ(h.find("Accept")->second, "application/vnd.github.v3+json");
  EXPECT_EQ(h.find("User-Agent")->second, "quorix-updater");
}

TEST_F(UpdaterTest, ReleaseFeedFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {403, "{}", "GitHub API rate limit exceeded, try again later"},
      {404, "{}", "no releases found for this repository"},
      {500, "{}", "GitHub API returned status 500"},
      {200, "not json", "failed to decode release info: invalid JSON"},
      {200, "[1]", "failed to decode release info: expected an object, got array"},
      {200, R"({"tag_name": 5})", "failed to decode release info: field tag_name: unexpected number value"},
      {200, R"({"tag_name": "v1", "assets": [{"size": "big"}]})",
       "failed to decode release info: assets: field size: unexpected string value"},
  };
  for (const Case& c : cases) {
    feed_.failRelease(c.status, c.body);
    core::Result<CheckResult> r = make("0.19.0").CheckForUpdate(core::Context::Background());
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
    // Update wraps the same failure once more.
    core::Error err = make("0.19.0").Update(core::Context::Background(), nullptr);
    EXPECT_EQ(err.message(), "failed to fetch release info: " + c.error);
  }
}

TEST_F(UpdaterTest, UnknownFieldsAndNullsAreIgnored) {
  feed_.failRelease(200, R"({"tag_name": "v2.0.0", "name": null, "body": {"x": 1}, "assets": null})");
  core::Result<CheckResult> r = make("0.19.0").CheckForUpdate(core::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->latest_version, "v2.0.0");
  EXPECT_EQ(r->published_at, "");
}

TEST_F(UpdaterTest, DeadFeedIsATransportError) {
  Settings s;
  {
    ReleaseFeed gone;
    s.release_url = gone.releaseURL();
  }
  s.os = "linux";
  s.arch = "amd64";
  core::Error err = Updater("0.19.0", s).Update(core::Context::Background(), nullptr);
  EXPECT_THAT(err.message(),
              StartsWith("failed to fetch release info: failed to fetch release info: Get \"" + s.release_url + "\": "));

  // A feed reached with credentials in its address never shows them.
  const std::string plain = s.release_url;
  s.release_url = "http://feeduser:feed-SECRET@" + plain.substr(std::string("http://").size());
  err = Updater("0.19.0", s).Update(core::Context::Background(), nullptr);
  EXPECT_THAT(err.message(), HasSubstr("Get \"http://feeduser:xxxxx@127.0.0.1:"));
  EXPECT_THAT(err.message(), Not(HasSubstr("feed-SECRET")));
}

TEST_F(UpdaterTest, MalformedAddressIsNotARequest) {
  Settings s;
  s.release_url = "://no-scheme";
  s.os = "linux";
  s.arch = "amd64";
  EXPECT_EQ(Updater("0.19.0", s).CheckForUpdate(core::Context::Background()).error().message(),
            "failed to create request: parse \"://no-scheme\": Bad scheme");

  std::string name = AssetName("0.20.0", "linux", "amd64");
  feed_.failRelease(200, R"({"tag_name": "v0.20.0", "assets": [{"name": ")" + name +
                             R"(", "browser_download_url": "://no-scheme", "size": 1},
                                {"name": "checksums.txt", "browser_download_url": "://no-scheme"}]})");
  EXPECT_EQ(make("0.19.0").Update(core::Context::Background(), nullptr).message(),
            "failed to download release: failed to create request: parse \"://no-scheme\": Bad scheme");
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
}

TEST_F(UpdaterTest, InstallsTheNewExecutable) {
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", kNewBuild));
  std::vector<std::pair<int64_t, int64_t>> calls;
  core::Error err = make("0.19.0").Update(core::Context::Background(),
                                          [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrDie(exe_), kNewBuild);
  EXPECT_EQ(ReadFileOrDie(exe_ + ".old"), "old build");
  struct stat st;
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~umask(022));
  EXPECT_FALSE(std::filesystem::exists(install_.Path("bin/.quorix-update-test")));
  EXPECT_TRUE(tmpIsEmpty());
  ASSERT_FALSE(calls.empty());
  int64_t size = static_cast<int64_t>(testfeed::linuxRelease("0.20.0", kNewBuild)[1].content.size());
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
  for (size_t i = 1; i < calls.size(); i++) EXPECT_GT(calls[i].first, calls[i - 1].first);

  // The next update removes the previous backup first.
  feed_.publish("v0.21.0", testfeed::linuxRelease("0.21.0", kNewerBuild));
  err = make("0.20.0").Update(core::Context::Background(), nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrDie(exe_), kNewerBuild);
  EXPECT_EQ(ReadFileOrDie(exe_ + ".old"), kNewBuild);
}

TEST_F(UpdaterTest, ReplacesTheTargetOfASymbolicLink) {
  std::string link = install_.Path("quorix-link");
  ASSERT_EQ(symlink(exe_.c_str(), link.c_str()), 0);
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", kNewBuild));
  Updater u = make("0.19.0");
  Settings s = u.settings();
  s.executable_path = link;
  ASSERT_TRUE(Updater("0.19.0", s).Update(core::Context::Background(), nullptr).ok());
  EXPECT_EQ(ReadFileOrDie(exe_), kNewBuild);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(UpdaterTest, AnnouncedSizeSmallerThanBody) {
  std::vector<File> files = testfeed::linuxRelease("0.20.0", testfeed::linuxBuild(std::string(300000, 'x')));
  files[1].size = 10;
  feed_.publish("v0.20.0", files);
  int64_t last = 0, total = 0;
  ASSERT_TRUE(make("0.19.0")
                  .Update(core::Context::Background(),
                          [&](int64_t d, int64_t t) {
                            last = d;
                            total = t;
                          })
                  .ok());
  EXPECT_EQ(total, 10);
  EXPECT_GT(last, total);
}

TEST_F(UpdaterTest, ArchiveLayouts) {
  const std::string second = testfeed::linuxBuild("second");
  const std::string windows_build = testfeed::fakeExecutable("windows", "amd64", "new build");
  struct Case {
    const char* what;
    std::string os;
    std::string archive;
    std::string error;  // empty: installs the build named "new build" of c.os
  } cases[] = {
      {"in a release folder", "linux",
       testfeed::makeTarGz({{"quorix_0.20.0/", "", true}, {"quorix_0.20.0/quorix", kNewBuild}}), ""},
      {"after a folder named like it", "linux",
       testfeed::makeTarGz({{"quorix/", "", true}, {"quorix/quorix", kNewBuild}}), ""},
      {"first match wins", "linux",
       testfeed::makeTarGz({{"a/quorix", kNewBuild}, {"quorix", second}}), ""},
      {"zip for windows", "windows", testfeed::makeZip({{"dist/quorix.exe", windows_build}}), ""},
      {"no executable", "linux", testfeed::makeTarGz({{"quorix-helper", "x"}, {"bin/quorixd", "y"}}),
       "failed to extract binary: binary quorix not found in archive"},
      {"zip without exe", "windows", testfeed::makeZip({{"quorix", "x"}}),
       "failed to extract binary: binary quorix.exe not found in archive"},
  };
  for (const Case& c : cases) {
    std::string name = AssetName("0.20.0", c.os, "amd64");
    feed_.publish("v0.20.0", {{name, c.archive}, {"checksums.txt", testfeed::sha256Hex(c.archive) + "  " + name}});
    install_.WriteFile("bin/quorix", "old build");
    core::Error err = make("0.19.0", c.os).Update(core::Context::Background(), nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
      EXPECT_EQ(ReadFileOrDie(exe_), testfeed::fakeExecutable(c.os, "amd64", "new build")) << c.what;
    } else {
      EXPECT_EQ(err.message(), c.error) << c.what;
      EXPECT_EQ(ReadFileOrDie(exe_), "old build") << c.what;
    }
    EXPECT_TRUE(tmpIsEmpty()) << c.what;
  }
}

// Publishes an archive holding `content` as the executable for os/amd64.
void publishBuild(ReleaseFeed* feed, const std::string& os, const std::string& content) {
  std::string name = AssetName("0.20.0", os, "amd64");
  const bool zip = os == "windows";
  std::vector<testfeed::Entry> entries = {{zip ? "quorix.exe" : "quorix", content}};
  std::string archive = zip ? testfeed::makeZip(entries) : testfeed::makeTarGz(entries);
  feed->publish("v0.20.0", {{name, archive}, {"checksums.txt", testfeed::sha256Hex(archive) + "  " + name}});
}

TEST_F(UpdaterTest, OnlyAnExecutableForThisPlatformIsInstalled) {
  std::string elf32 = kNewBuild;
  elf32[4] = 1;
  std::string object = kNewBuild;
  object[16] = 1;  // ET_REL: an object file, not an executable
  const std::string not_linux = "failed to extract binary: quorix in archive is not an executable for linux/amd64";
  struct Case {
    const char* what;
    std::string os;
    std::string content;
    std::string error;  // empty: installed
  } cases[] = {
      {"empty file", "linux", "", "failed to extract binary: quorix in archive is empty"},
      {"text", "linux", "new build", not_linux},
      {"shell script", "linux", "#!/bin/sh\necho hi\n", not_linux},
      {"arm64 build", "linux", testfeed::fakeExecutable("linux", "arm64", "x"), not_linux},
      {"darwin build", "linux", testfeed::fakeExecutable("darwin", "amd64", "x"), not_linux},
      {"windows build", "linux", testfeed::fakeExecutable("windows", "amd64", "x"), not_linux},
      {"32-bit ELF", "linux", elf32, not_linux},
      {"object file", "linux", object, not_linux},
      {"cut header", "linux", kNewBuild.substr(0, 40), not_linux},
      {"linux build for windows", "windows", kNewBuild,
       "failed to extract binary: quorix.exe in archive is not an executable for windows/amd64"},
      {"darwin", "darwin", testfeed::fakeExecutable("darwin", "amd64", "x"), ""},
      {"windows", "windows", testfeed::fakeExecutable("windows", "amd64", "x"), ""},
  };
  for (const Case& c : cases) {
    publishBuild(&feed_, c.os, c.content);
    install_.WriteFile("bin/quorix", "old build");
    core::Error err = make("0.19.0", c.os).Update(core::Context::Background(), nullptr);
    EXPECT_EQ(err.message(), c.error) << c.what;
    EXPECT_EQ(ReadFileOrDie(exe_), c.error.empty() ? c.content : "old build") << c.what;
    EXPECT_TRUE(tmpIsEmpty()) << c.what;
  }
}

TEST(ExecutableFormat, RealBuildsOfThisMachine) {
  for (const char* path : {QUORIX_BINARY, "/bin/sh"}) {
    std::string head = ReadFileOrDie(path).substr(0, 4096);
    EXPECT_TRUE(isExecutableFor(head, CurrentOS(), CurrentArch())) << path;
    EXPECT_FALSE(isExecutableFor(head, CurrentOS(), CurrentArch() == "amd64" ? "arm64" : "amd64")) << path;
    EXPECT_FALSE(isExecutableFor(head, "windows", CurrentArch())) << path;
  }
  EXPECT_TRUE(isExecutableFor(testfeed::fakeExecutable("linux", "arm64", ""), "linux", "arm64"));
  EXPECT_TRUE(isExecutableFor(testfeed::fakeExecutable("darwin", "arm64", ""), "darwin", "arm64"));
  EXPECT_FALSE(isExecutableFor(testfeed::fakeExecutable("darwin", "arm64", ""), "darwin", "amd64"));
  EXPECT_FALSE(isExecutableFor(kNewBuild, "plan9", "amd64"));
}

// A zip whose headers claim the entry is tiny: only the bytes themselves
// show how large it really is.
std::string zipUnderstatingItsSize(const std::string& content) {
  std::string zip = testfeed::makeZip({{"quorix.exe", content}});
  auto patch = [&zip](size_t at) {
    for (size_t i = 0; i < 4; i++) zip[at + i] = i == 0 ? 100 : 0;
  };
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
    patch(at + 22);  // local header: uncompressed size
  }
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    patch(at + 24);  // central directory: uncompressed size
  }
  return zip;
}

TEST_F(UpdaterTest, OversizedExecutableIsRefused) {
  const int64_t limit = 1 << 20;
  const std::string at_limit = testfeed::linuxBuild(std::string(limit - 64, '\0'));
  const std::string huge = testfeed::linuxBuild(std::string(4 * limit, '\0'));
  const std::string too_large = "failed to extract binary: quorix in archive is larger than 1048576 bytes";
  struct Case {
    const char* what;
    std::string os;
    std::string content;
    std::string error;
  } cases[] = {
      {"exactly the limit", "linux", at_limit, ""},
      {"one byte more", "linux", at_limit + "x", too_large},
      {"four times the limit", "linux", huge, too_large},
      {"zip", "windows", testfeed::fakeExecutable("windows", "amd64", std::string(4 * limit, '\0')),
       "failed to extract binary: quorix.exe in archive is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    publishBuild(&feed_, c.os, c.content);
    install_.WriteFile("bin/quorix", "old build");
    Settings s = make("0.19.0", c.os).settings();
    s.max_binary_bytes = limit;
    core::Error err = Updater("0.19.0", s).Update(core::Context::Background(), nullptr);
    EXPECT_EQ(err.message(), c.error) << c.what;
    EXPECT_EQ(ReadFileOrDie(exe_).size(), c.error.empty() ? c.content.size() : 9u) << c.what;
    EXPECT_TRUE(tmpIsEmpty()) << c.what;
  }

  // Writing stops at the limit even when the headers understate the size.
  TempDir out;
  std::string archive = out.WriteFile("a.zip", zipUnderstatingItsSize(huge));
  core::Result<std::string> r = extractZip(archive, out.path(), "quorix.exe", limit);
  EXPECT_EQ(r.error().message(), "quorix.exe in archive is larger than 1048576 bytes");
  EXPECT_FALSE(std::filesystem::exists(out.Path("quorix.exe")));
}

TEST_F(UpdaterTest, InstalledPathIsRenamedOverNeverRewritten) {
  struct stat before;
  ASSERT_EQ(stat(exe_.c_str(), &before), 0);
  // What an update killed before its rename leaves beside the executable.
  install_.WriteFile("bin/.quorix.new-4242-1f", "half a build");
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", kNewBuild));
  ASSERT_TRUE(make("0.19.0").Update(core::Context::Background(), nullptr).ok());
  struct stat old_st, new_st;
  ASSERT_EQ(stat((exe_ + ".old").c_str(), &old_st), 0);
  ASSERT_EQ(stat(exe_.c_str(), &new_st), 0);
  // The backup is the old file itself; the new one arrived whole under
  // another name and was renamed into place.
  EXPECT_EQ(old_st.st_ino, before.st_ino);
  EXPECT_NE(new_st.st_ino, before.st_ino);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(install_.Path("bin"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quorix", "quorix.old"}));
}

TEST_F(UpdaterTest, FailedCopyLeavesTheInstallationAlone) {
  std::string dir = install_.Path("not-a-file");
  std::filesystem::create_directories(dir);
  core::Error err = Updater::replaceWindowsBinary(exe_, dir);
  EXPECT_EQ(err.message(), "failed to copy new binary: read " + dir + ": is a directory");
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(install_.Path("bin"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"quorix"});
}

TEST_F(UpdaterTest, CorruptArchiveFailsAfterVerification) {
  std::string junk = "this is not a gzip stream";
  std::string name = AssetName("0.20.0", "linux", "amd64");
  feed_.publish("v0.20.0", {{name, junk}, {"checksums.txt", testfeed::sha256Hex(junk) + " " + name + "\n"}});
  core::Error err = make("0.19.0").Update(core::Context::Background(), nullptr);
  EXPECT_THAT(err.message(), StartsWith("failed to extract binary: "));
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
}

TEST_F(UpdaterTest, NothingUnverifiedIsInstalled) {
  std::string name = AssetName("0.20.0", "linux", "amd64");
  std::string archive = testfeed::makeTarGz({{"quorix", kNewBuild}});
  std::string digest = testfeed::sha256Hex(archive);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = testfeed::sha256Hex("something else");
  struct Case {
    const char* what;
    std::vector<File> files;
    std::string error;
  } cases[] = {
      {"wrong digest", {{name, archive}, {"checksums.txt", wrong + "  " + name + "\n"}},
       "checksum verification failed: checksum mismatch: expected " + wrong + ", got " + digest},
      {"upper-case digest", {{name, archive}, {"checksums.txt", upper + "  " + name + "\n"}},
       "checksum verification failed: checksum mismatch: expected " + upper + ", got " + digest},
      {"binary-mode star", {{name, archive}, {"checksums.txt", digest + " *" + name + "\n"}},
       "checksum verification failed: checksum for " + name + " not found in checksums.txt"},
      {"three fields", {{name, archive}, {"checksums.txt", digest + " " + name + " extra\n"}},
       "checksum verification failed: checksum for " + name + " not found in checksums.txt"},
      {"other assets only", {{name, archive}, {"checksums.txt", digest + "  quorix_0.20.0_linux_arm64.tar.gz\n"}},
       "checksum verification failed: checksum for " + name + " not found in checksums.txt"},
      {"no checksum list", {{name, archive}},
       "checksum verification failed: release has no checksums.txt, refusing to install an unverified binary"},
      {"checksum list gone", {{name, archive}, {"checksums.txt", "", -1, 404}},
       "failed to download checksums: download failed with status 404"},
  };
  for (const Case& c : cases) {
    feed_.publish("v0.20.0", c.files);
    core::Error err = make("0.19.0").Update(core::Context::Background(), nullptr);
    EXPECT_EQ(err.message(), c.error) << c.what;
    EXPECT_EQ(ReadFileOrDie(exe_), "old build") << c.what;
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".old")) << c.what;
    EXPECT_TRUE(tmpIsEmpty()) << c.what;
  }
}

TEST_F(UpdaterTest, ChecksumListWithCarriageReturnsAndTabs) {
  std::string name = AssetName("0.20.0", "linux", "amd64");
  std::string archive = testfeed::makeTarGz({{"quorix", kNewBuild}});
  feed_.publish("v0.20.0", {{name, archive},
                            {"checksums.txt", "\r\n  garbage line here\r\n" + testfeed::sha256Hex(archive) + "\t" +
                                                  name + "\r\n"}});
  core::Error err = make("0.19.0").Update(core::Context::Background(), nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrDie(exe_), kNewBuild);
}

TEST_F(UpdaterTest, MissingAssetAndFailedDownload) {
  feed_.publish("v0.20.0", {{"quorix_0.20.0_linux_arm64.tar.gz", "x"}, {"checksums.txt", ""}});
  EXPECT_EQ(make("0.19.0").Update(core::Context::Background(), nullptr).message(),
            "no release asset found for linux/amd64");
  EXPECT_EQ(feed_.downloads(), 0);

  std::string name = AssetName("0.20.0", "linux", "amd64");
  feed_.publish("v0.20.0", {{name, "gone", -1, 404}, {"checksums.txt", ""}});
  EXPECT_EQ(make("0.19.0").Update(core::Context::Background(), nullptr).message(),
            "failed to download release: download failed with status 404");
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
  EXPECT_TRUE(tmpIsEmpty());
}

// A feed that sends without end fills neither memory nor the disk: the
// release description and each download stop at their limits.
TEST_F(UpdaterTest, OversizedReleaseInfoAndDownloadsAreRefused) {
  std::string noise(64 << 10, '\0');  // incompressible, so the archive stays large
  uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string build = testfeed::linuxBuild(noise);
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", build));
  Settings s = make("0.19.0").settings();
  s.max_release_info_bytes = 64;
  core::Result<CheckResult> check = Updater("0.19.0", s).CheckForUpdate(core::Context::Background());
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error().message(), "failed to fetch release info: release information is larger than 64 bytes");
  EXPECT_EQ(feed_.downloads(), 0);

  s = make("0.19.0").settings();
  s.max_download_bytes = 4096;
  EXPECT_EQ(Updater("0.19.0", s).Update(core::Context::Background(), nullptr).message(),
            "failed to download release: download is larger than 4096 bytes");
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
  EXPECT_TRUE(tmpIsEmpty());

  // The defaults leave room for every real release.
  EXPECT_TRUE(make("0.19.0").Update(core::Context::Background(), nullptr).ok());
  EXPECT_EQ(ReadFileOrDie(exe_), build);
}

TEST_F(UpdaterTest, StalledDownloadTimesOut) {
  std::vector<File> files = testfeed::linuxRelease("0.20.0", std::string(1000, 'x'));
  files[1].stall = true;
  feed_.publish("v0.20.0", files);
  Updater u = make("0.19.0");
  Settings s = u.settings();
  s.timeout = std::chrono::milliseconds(300);
  core::Error err = Updater("0.19.0", s).Update(core::Context::Background(), nullptr);
  EXPECT_THAT(err.message(), StartsWith("failed to download release: Get \"" + feed_.base() + "/download/v0.20.0/" +
                                        files[1].name + "\": Operation timed out after "));
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(UpdaterTest, CancelledContextStopsTheCheck) {
  feed_.publish("v0.20.0", {});
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();
  core::Result<CheckResult> r = make("0.19.0").CheckForUpdate(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to fetch release info: Get \"" + feed_.releaseURL() + "\": context canceled");
}

TEST_F(UpdaterTest, ReadOnlyDirectoryIsAPermissionError) {
  std::string dir = install_.Path("bin");
  // Root passes permission bits, so the directory is made immutable instead.
  if (testutil::RunProcess({"/usr/bin/chattr", "+i", dir}).exit_code != 0) {
    GTEST_SKIP() << "chattr +i is not available on this file system";
  }
  feed_.publish("v0.20.0", testfeed::linuxRelease("0.20.0", kNewBuild));
  core::Error err = make("0.19.0").Update(core::Context::Background(), nullptr);
  testutil::RunProcess({"/usr/bin/chattr", "-i", dir});
  EXPECT_EQ(err.message(), "failed to replace binary: no write permission in " + dir + ": open " + dir +
                               "/.quorix-update-test: operation not permitted\n"
                               "Try running with elevated privileges (sudo)");
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(UpdaterTest, WritePermissionProbe) {
  EXPECT_EQ(Updater::checkWritePermission(install_.Path("missing/quorix")).message(),
            "cannot access directory " + install_.Path("missing") + ": stat " + install_.Path("missing") +
                ": no such file or directory");
  std::string file = install_.WriteFile("plain", "x");
  EXPECT_EQ(Updater::checkWritePermission(file + "/quorix").message(), file + " is not a directory");
  EXPECT_TRUE(Updater::checkWritePermission(exe_).ok());
  EXPECT_FALSE(std::filesystem::exists(install_.Path("bin/.quorix-update-test")));
}

TEST_F(UpdaterTest, SwapRollsBack) {
  std::string missing = install_.Path("no-such-new-binary");
  core::Error err = Updater::replaceWindowsBinary(exe_, missing);
  EXPECT_EQ(err.message(), "failed to open new binary: open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadFileOrDie(exe_), "old build");
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));

  std::string absent = install_.Path("bin/not-installed");
  err = Updater::replaceWindowsBinary(absent, exe_);
  EXPECT_EQ(err.message(), "failed to backup current binary: link " + absent + ": no such file or directory");
}

TEST_F(UpdaterTest, UnresolvableExecutable) {
  Updater u = make("0.19.0");
  Settings s = u.settings();
  s.executable_path = install_.Path("dangling");
  ASSERT_EQ(symlink(install_.Path("nowhere").c_str(), s.executable_path.c_str()), 0);
  EXPECT_EQ(Updater("0.19.0", s).replaceBinary(exe_).message(),
            "failed to resolve executable path: lstat " + s.executable_path + ": no such file or directory");
}

TEST(Checksum, Sha256OfAFile) {
  TempDir dir;
  std::string path = dir.WriteFile("f", "abc");
  core::Result<std::string> hex = sha256FileHex(path);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Updater::verifyChecksum(path, dir.Path("none"), "f").message(),
            "open " + dir.Path("none") + ": no such file or directory");
}

}  // namespace
}  // namespace quorix::updater
