// A FIFO (or any other special file) where a command expects one of the
// project's files: every command fails at once with a clear error instead
// of blocking in open(), and the watch session stays interruptible.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "testutil/testutil.h"

namespace quorix::cli {
namespace {

using testutil::Child;
using testutil::RunQuorix;
using testutil::TempDir;

class SpecialFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.WriteFile("src/app.py", "def main():\n    return 1\n");
    WriteConfig();
  }
  void WriteConfig() {
    project_.WriteFile(".quorix/config.yaml",
                       "embedder:\n    provider: builtin\n    dimensions: 64\nstore:\n    backend: gob\n");
  }
  // Replaces the project file `name` (under .quorix) by a FIFO nobody writes.
  std::string MakeFifo(const std::string& name) {
    std::string path = project_.Path(".quorix/" + name);
    ::unlink(path.c_str());
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    return path;
  }
  testutil::ProcessOptions Opts(std::string stdin_data = "") const {
    testutil::ProcessOptions o;
    o.cwd = project_.path();
    o.stdin_data = std::move(stdin_data);
    o.stdin_null = o.stdin_data.empty();
    o.env = {"HOME=" + home_.path(), "QUORIX_BACKGROUND="};
    o.timeout_seconds = 20;  // a blocked open is killed here and fails the test
    return o;
  }

  TempDir project_, home_;
};

TEST_F(SpecialFilesTest, CommandsFailAtOnceWithAClearError) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    std::string error;  // after the path
  };
  const std::string not_regular = ": not a regular file\n";
  const Case cases[] = {
      {"config.yaml", {"search", "main"}, "Error: failed to load configuration: failed to read config file: open "},
      {"config.yaml", {"watch"}, "Error: failed to load configuration: failed to read config file: open "},
      {"index.gob", {"search", "main"}, "Error: failed to load index: failed to open index file: open "},
      {"index.gob", {"watch"}, "Error: failed to load index: failed to open index file: open "},
      {"symbols.gob", {"trace", "callers", "main"},
       "Error: failed to load symbol index: failed to open symbol index: open "},
  };
  for (const Case& c : cases) {
    std::string path = MakeFifo(c.file);
    auto r = RunQuorix(c.args, Opts());
    EXPECT_EQ(r.signal, 0) << c.file << ": killed, the command hung";
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_EQ(r.err, c.error + path + not_regular) << c.file;
    ::unlink(path.c_str());
    WriteConfig();
  }
}

TEST_F(SpecialFilesTest, MCPIndexStatusReportsIt) {
  std::string path = MakeFifo("index.gob");
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"quorix_index_status\"}}\n";
  auto r = RunQuorix({"mcp-serve"}, Opts(input));
  EXPECT_EQ(r.signal, 0) << "killed, the server hung";
  EXPECT_NE(r.out.find("failed to initialize store: failed to load index: failed to open index file: open " + path +
                       ": not a regular file"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"isError\":true"), std::string::npos) << r.out;
}

TEST_F(SpecialFilesTest, WatchWithAFifoSymbolIndexStaysInterruptible) {
  std::string path = MakeFifo("symbols.gob");
  Child w({QUORIX_BINARY, "watch"}, Opts());
  ASSERT_TRUE(w.WaitFor("Watching for changes...", 20)) << w.Out() << w.Err();
  EXPECT_NE(w.Err().find(path + ": not a regular file"), std::string::npos) << w.Err();
  w.Signal(SIGINT);
  EXPECT_EQ(w.Wait(20), 0) << w.Err();
  // The session's own save replaced the FIFO with a real index.
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto r = RunQuorix({"trace", "callers", "main"}, Opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace quorix::cli
