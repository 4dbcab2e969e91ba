// Helpers shared by the test executables: temporary directories, files, and
// running the built executable as a real process.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorix::testutil {

// A fresh directory under $TMPDIR, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string Path(const std::string& rel) const;
  // Writes a file (creating parent directories) and returns its full path.
  std::string WriteFile(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);

// Waits until the wall clock is at least 100 ms into the next whole second.
// Files written before are then older than any indexing run started after:
// their status change times, which cannot be set, lie in an earlier second.
void WaitForNextSecond();

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd{};
  std::string stdin_data{};
  bool stdin_null = false;  // /dev/null instead of a pipe
  // Extra environment entries ("KEY=value"); they replace same-named ones.
  std::vector<std::string> env{};
  int timeout_seconds = 60;
};

// Runs argv[0] with the given arguments and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The first executable called `name` in the directories of $PATH, "" when none.
std::string FindOnPath(const std::string& name);

// Runs the built quorix executable.
ProcessResult RunQuorix(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// A process that runs beside the test: standard input from /dev/null,
// standard output and error collected in files of a private directory.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Polls until `text` appears in standard output or error; false on timeout.
  bool WaitFor(const std::string& text, int timeout_seconds = 30) const;
  void Signal(int sig) const;
  // Waits for the end; the exit code, or -1 when killed by a signal (or on timeout, after SIGKILL).
  int Wait(int timeout_seconds = 60);
  bool Running();

 private:
  TempDir io_;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace quorix::testutil
