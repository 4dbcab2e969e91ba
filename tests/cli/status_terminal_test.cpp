// The status browser as a user meets it: the real executable in a real
// terminal (a private tmux server), driven with key presses and read back
// from the screen.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testutil/testutil.h"

namespace quorix::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTmux[] = "/usr/bin/tmux";

class Terminal {
 public:
  Terminal(const std::string& cwd, int rows) : socket_("quorix-status-" + std::to_string(getpid())) {
    std::string cmd = std::string(QUORIX_BINARY) + " status; echo EXIT=$? MODES: $(stty -a | grep -ow -- \"-\\?icanon\\|-\\?isig\\|-\\?echo\" | tr \"\\n\" \" \"); sleep 60";
    ok_ = tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", std::to_string(rows), "-c", cwd, cmd}).exit_code == 0;
  }
  ~Terminal() { tmux({"kill-server"}); }

  bool ok() const { return ok_; }
  void keys(const std::string& key) { tmux({"send-keys", "-t", "t", key}); }
  void resize(int rows) { tmux({"resize-window", "-t", "t", "-x", "100", "-y", std::to_string(rows)}); }
  std::string screen() { return tmux({"capture-pane", "-t", "t", "-p"}).out; }

  // The screen once it shows `text` and no longer shows `gone`; the last
  // screen seen when that never happens.
  std::string waitFor(const std::string& text, const std::string& gone = "") {
    std::string s;
    for (int i = 0; i < 500; i++) {
      s = screen();
      if (s.find(text) != std::string::npos && (gone.empty() || s.find(gone) == std::string::npos)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
  }

 private:
  testutil::ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {kTmux, "-L", socket_, "-f", "/dev/null"});
    testutil::ProcessOptions opts;
    opts.env = {"TERM=xterm-256color"};
    opts.stdin_null = true;
    return testutil::RunProcess(args, opts);
  }

  std::string socket_;
  bool ok_ = false;
};

std::string project(const testutil::TempDir& dir, const std::string& backend = "gob") {
  config::Config cfg = config::DefaultConfig();
  cfg.store.backend = backend;
  EXPECT_TRUE(config::Save(cfg, dir.path()).ok());
  return dir.path();
}

TEST(StatusTerminal, EmptyIndexAndCleanExit) {
  testutil::TempDir dir;
  Terminal t(project(dir), 20);
  ASSERT_TRUE(t.ok());
  std::string s = t.waitFor("[Enter] Browse files");
  EXPECT_THAT(s, HasSubstr("╭"));
  EXPECT_THAT(s, HasSubstr("quorix index status"));
  EXPECT_THAT(s, HasSubstr("Files indexed:    0 "));
  EXPECT_THAT(s, HasSubstr("Total chunks:     0 "));
  EXPECT_THAT(s, HasSubstr("Index size:       N/A "));
  EXPECT_THAT(s, HasSubstr("Last updated:     Never "));
  EXPECT_THAT(s, HasSubstr("Provider:         ollama (nomic-embed-text)"));

  t.keys("Enter");
  s = t.waitFor("Indexed Files (0)");
  EXPECT_THAT(s, HasSubstr("[Up/Down] Navigate  [Enter] View chunks  [Esc] Back  [q] Quit"));
  t.keys("Enter");
  t.keys("Down");
  t.keys("Escape");
  s = t.waitFor("quorix index status");
  t.keys("q");
  s = t.waitFor("MODES:");
  // The alternate screen is gone and the line discipline is back.
  EXPECT_THAT(s, HasSubstr("EXIT=0 MODES: isig icanon echo"));
  EXPECT_THAT(s, Not(HasSubstr("quorix index status")));
}

TEST(StatusTerminal, CtrlCQuitsFromTheFileList) {
  testutil::TempDir dir;
  Terminal t(project(dir), 12);
  ASSERT_TRUE(t.ok());
  t.waitFor("[Enter] Browse files");
  t.keys("Enter");
  t.waitFor("Indexed Files (0)");
  t.keys("C-c");
  std::string s = t.waitFor("MODES:");
  EXPECT_THAT(s, HasSubstr("EXIT=0 MODES: isig icanon echo"));
}

TEST(StatusStartup, ErrorsBeforeTheBrowserOpens) {
  testutil::TempDir none;
  testutil::TempDir bad;
  project(bad, "cassandra");
  struct Case {
    std::string cwd;
    std::string err;
  } cases[] = {
      {none.path(), "Error: no quorix project found (run 'quorix init' first)\n"},
      {bad.path(), "Error: unknown storage backend: cassandra\n"},
  };
  for (const Case& c : cases) {
    testutil::ProcessOptions opts;
    opts.cwd = c.cwd;
    testutil::ProcessResult r = testutil::RunQuorix({"status"}, opts);
    EXPECT_EQ(r.exit_code, 1) << c.cwd;
    EXPECT_EQ(r.err, c.err) << c.cwd;
    EXPECT_EQ(r.out, "") << c.cwd;
  }
}

}  // namespace
}  // namespace quorix::cli
