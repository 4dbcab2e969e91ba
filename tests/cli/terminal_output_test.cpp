// Indexed file names and contents are whatever a repository holds, escape
// sequences included. Printed as text to a terminal they must not reach it
// raw (they could clear the screen, retitle the window or fake output);
// piped text and JSON keep every byte.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "testutil/embedding_standin.h"
#include "testutil/testutil.h"

namespace quorix::cli {
namespace {

using testutil::RunQuorix;
using testutil::TempDir;

// Reads the terminal until `text` has appeared (false after two minutes or
// at the end of the output).
using WaitForText = std::function<bool(std::string_view text)>;
// What a test does while the program runs, given its process id.
using WhileRunning = std::function<void(pid_t pid, const WaitForText& wait_for)>;

// Runs the built quorix with its standard output and error on a new
// pseudo-terminal and returns everything written there.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          const WhileRunning& while_running = nullptr) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("QUORIX_BACKGROUND");
    std::vector<char*> argv{const_cast<char*>(QUORIX_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(QUORIX_BINARY, argv.data());
    _exit(127);
  }
  std::string out;
  // False at the end of the output (EIO once the child closed its side).
  auto read_some = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) == 0) return true;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  };
  if (while_running) {
    while_running(pid, [&](std::string_view text) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (out.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !read_some(100)) return false;
      }
      return true;
    });
  }
  while (read_some(-1)) {
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return out;
}

class TerminalOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A title change, a screen clear and a bell in the name; colours and a
    // lone carriage return (which can overwrite what was printed) inside.
    file_ = "src/evil\x1b]0;pwned\x07.py";
    project_.WriteFile(file_,
                       "def payload():\n    return \"\x1b[2J\x1b[31mred\rfake\"\n\ndef caller():\n"
                       "    payload()  # \x1b[8mhidden\n");
    project_.WriteFile(".quorix/config.yaml", "embedder:\n    provider: builtin\n    dimensions: 64\nstore:\n"
                                              "    backend: gob\n");
    auto r = RunQuorix({"index"}, {.cwd = project_.path(), .stdin_null = true, .env = {"HOME=" + home_.path()}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  static void ExpectNoEscapes(const std::string& out, const std::string& what) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << what << ":\n" << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << what;
    // The pseudo-terminal turns each line feed into CR LF; no other CR is left.
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
      EXPECT_EQ(out.substr(at, 2), "\r\n") << what << " at " << at;
    }
  }

  TempDir project_, home_;
  std::string file_;
};

TEST_F(TerminalOutputTest, SearchTextShowsControlCharactersVisibly) {
  std::string out = RunOnTerminal({"search", "payload"}, project_.path());
  ExpectNoEscapes(out, "search");
  EXPECT_NE(out.find("File: src/evil?]0;pwned?.py:1-"), std::string::npos) << out;
  EXPECT_NE(out.find("return \"?[2J?[31mred?fake\""), std::string::npos) << out;

  // Piped and as JSON the bytes are exact.
  testutil::ProcessOptions opts{.cwd = project_.path(), .stdin_null = true, .env = {"HOME=" + home_.path()}};
  auto piped = RunQuorix({"search", "payload"}, opts);
  EXPECT_NE(piped.out.find("File: " + file_ + ":1-"), std::string::npos) << piped.out;
  auto json = RunQuorix({"search", "payload", "--json"}, opts);
  EXPECT_NE(json.out.find("\"file_path\": \"src/evil\\u001b]0;pwned\\u0007.py\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\\u001b[2J\\u001b[31mred\\rfake"), std::string::npos) << json.out;
}

TEST_F(TerminalOutputTest, TraceTextShowsControlCharactersVisibly) {
  for (const char* question : {"callers", "callees", "graph"}) {
    const std::string symbol = std::string(question) == "callers" ? "payload" : "caller";
    std::string out = RunOnTerminal({"trace", question, symbol}, project_.path());
    ExpectNoEscapes(out, question);
    EXPECT_NE(out.find("src/evil?]0;pwned?.py:"), std::string::npos) << question << ":\n" << out;
  }
  std::string callers = RunOnTerminal({"trace", "callers", "payload"}, project_.path());
  EXPECT_NE(callers.find("Context: payload()  # ?[8mhidden"), std::string::npos) << callers;

  auto json = RunQuorix({"trace", "callers", "payload", "--json"},
                        {.cwd = project_.path(), .stdin_null = true, .env = {"HOME=" + home_.path()}});
  EXPECT_NE(json.out.find("src/evil\\u001b]0;pwned\\u0007.py"), std::string::npos) << json.out;
}

// The indexing commands' own lines name files too: the progress line and
// the watch session's log lines ("[CREATE] <path>", "Indexed <path>").
TEST_F(TerminalOutputTest, IndexAndWatchLinesShowControlCharactersVisibly) {
  project_.WriteFile(file_, "def payload():\n    return 2\n");
  std::string index = RunOnTerminal({"index"}, project_.path());
  EXPECT_EQ(index.find('\x1b'), std::string::npos) << index;
  EXPECT_EQ(index.find('\x07'), std::string::npos) << index;
  EXPECT_NE(index.find(") src/evil?]0;pwned?.py"), std::string::npos) << index;  // the progress line
  EXPECT_NE(index.find("Index up to date: 1 files indexed"), std::string::npos) << index;

  const std::string added = "src/new\x1b[2J\x1b]2;x\x07.py";
  std::string watch = RunOnTerminal({"watch"}, project_.path(), [&](pid_t pid, const WaitForText& wait_for) {
    ASSERT_TRUE(wait_for("Watching for changes"));
    project_.WriteFile(added, "def fresh():\n    return 1\n");
    EXPECT_TRUE(wait_for("Indexed src/new?[2J?]2;x?.py (1 chunks)"));
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(watch.find('\x1b'), std::string::npos) << watch;
  EXPECT_EQ(watch.find('\x07'), std::string::npos) << watch;

  // Piped, the same lines keep every byte.
  project_.WriteFile(added, "def fresh():\n    return 3\n");
  testutil::Child piped({QUORIX_BINARY, "watch"}, {.cwd = project_.path(), .stdin_null = true,
                                                    .env = {"HOME=" + home_.path(), "XDG_STATE_HOME=",
                                                            "QUORIX_BACKGROUND="}});
  ASSERT_TRUE(piped.WaitFor("Watching for changes", 120));
  project_.WriteFile(added, "def fresh():\n    return 4\n");
  EXPECT_TRUE(piped.WaitFor("Indexed " + added + " (1 chunks)", 120)) << piped.Err();
  EXPECT_NE(piped.Out().find(") " + added), std::string::npos) << piped.Out();  // the progress line
  piped.Signal(SIGINT);
  EXPECT_EQ(piped.Wait(), 0);
}

// An error may quote what a service said; on a terminal its escape
// sequences are shown, piped they are kept.
TEST_F(TerminalOutputTest, ErrorLineShowsControlCharactersVisibly) {
  testutil::EmbeddingStandin standin;
  standin.SetFault({testutil::EmbeddingStandin::Fault::kStatus, 500, "model \x1b[2J\x1b]0;pwned\x07" "crashed"});
  project_.WriteFile(".quorix/config.yaml", "embedder:\n    provider: ollama\n    model: m\n    endpoint: " +
                                                standin.url() + "\n    dimensions: 8\nstore:\n    backend: gob\n");
  std::string out = RunOnTerminal({"search", "payload"}, project_.path());
  ExpectNoEscapes(out, "search");
  EXPECT_NE(out.find("Error: search failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("model ?[2J?]0;pwned?crashed"), std::string::npos) << out;

  auto piped = RunQuorix({"search", "payload"}, {.cwd = project_.path(), .stdin_null = true,
                                                 .env = {"HOME=" + home_.path()}});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_NE(piped.err.find("model \x1b[2J\x1b]0;pwned\x07" "crashed"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace quorix::cli
