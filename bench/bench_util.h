// Helpers shared by the benchmarks: child processes with their wall time and
// peak memory, and the Go reference tool (bench/goref) built offline.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The best of `reps` runs of `f`, in milliseconds.
template <class F>
double BestMs(int reps, F f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, Ms(Clock::now() - t0));
  }
  return best;
}

inline double PeakMB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Run {
  int status = -1;     // exit status, -1 when it did not exit normally
  double wall_ms = 0;  // from spawn to reaped
  double peak_mb = 0;  // peak resident set size
  std::string out;     // standard output
};

// Runs argv[0] (a path) with `env_extra` added to the environment, standard
// output captured, standard error passed through (captured into `err` when
// given), in `cwd` when given.
//
// Peak memory: a child's own figure from wait4 also counts the memory of
// the process it was started from (Linux keeps the high-water mark across
// exec), which misleads when the benchmark itself is large. GNU time, when
// installed, starts the command from its own small process and reports it
// alone.
inline Run Spawn(const std::vector<std::string>& argv, const std::string& cwd = "",
                 const std::vector<std::string>& env_extra = {}, std::string* err = nullptr) {
  const std::string base = (std::filesystem::temp_directory_path() / ("bench-" + std::to_string(getpid()))).string();
  const std::string out_path = base + ".out";
  const std::string err_path = base + ".err";
  const std::string rss_path = base + ".rss";
  const bool timed = ::access("/usr/bin/time", X_OK) == 0;
  std::vector<std::string> args;
  if (timed) args = {"/usr/bin/time", "-f", "%M", "-o", rss_path};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err) posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Run r;
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
    std::perror("posix_spawn");
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  int status = 0;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  r.wall_ms = Ms(Clock::now() - start);
  posix_spawn_file_actions_destroy(&fa);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  std::filesystem::remove(out_path);
  if (err) {
    std::ifstream e(err_path);
    std::stringstream es;
    es << e.rdbuf();
    *err = es.str();
    std::filesystem::remove(err_path);
  }
  if (timed) {
    std::ifstream rss(rss_path);
    std::string line, last;
    while (std::getline(rss, line)) {
      if (!line.empty()) last = line;  // GNU time may put a status line first
    }
    r.peak_mb = std::atof(last.c_str()) / 1024.0;
    std::filesystem::remove(rss_path);
  }
  return r;
}

// The best (lowest wall time) of `n` runs; peak memory is the highest seen.
inline Run BestOf(int n, const std::vector<std::string>& argv, const std::string& cwd = "") {
  Run best;
  best.wall_ms = 1e300;
  double peak = 0;
  for (int i = 0; i < n; ++i) {
    Run r = Spawn(argv, cwd);
    if (r.status != 0) return r;
    peak = std::max(peak, r.peak_mb);
    if (r.wall_ms < best.wall_ms) best = r;
  }
  best.peak_mb = peak;
  return best;
}

// A child process spoken to one line at a time over its standard input and
// output (a protocol server such as `quorix mcp-serve`).
class LineSession {
 public:
  LineSession(const std::vector<std::string>& argv, const std::string& cwd) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LineSession() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The next line of output ("" at its end).
  std::string Receive() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

inline std::string FindGo() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/go";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char* c : {"/usr/lib/go/bin/go", "/usr/local/go/bin/go"}) {
    if (::access(c, X_OK) == 0) return c;
  }
  return "";
}

// Builds bench/goref into `dir` with no network access; "" when there is no
// Go toolchain or the build fails (the comparisons are then left out).
inline std::string BuildGoRef(const std::string& dir) {
  std::string go = FindGo();
  if (go.empty()) {
    std::printf("(no Go toolchain on PATH: Go reference figures left out)\n");
    return "";
  }
  std::string bin = dir + "/goref";
  Run r = Spawn({go, "build", "-o", bin, "."}, std::string(QUORIX_SOURCE_DIR) + "/bench/goref",
                {"GOCACHE=" + dir + "/gocache", "GOPATH=" + dir + "/gopath", "GOFLAGS=-mod=mod", "GOPROXY=off",
                 "GOTOOLCHAIN=local"});
  if (r.status != 0) {
    std::printf("(go build of bench/goref failed: Go reference figures left out)\n");
    return "";
  }
  return bin;
}

// Runs the Go reference and returns the seconds it reports for its measured
// step (best of `n` processes), or a negative value on failure. `run` gets
// the whole process when given.
inline double GoRefSeconds(const std::string& goref, const std::vector<std::string>& args, int n, Run* run = nullptr) {
  double best = 1e300;
  Run best_run;
  best_run.wall_ms = 1e300;
  double peak = 0;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> argv = {goref};
    argv.insert(argv.end(), args.begin(), args.end());
    Run r = Spawn(argv);
    if (r.status != 0) return -1;
    best = std::min(best, std::atof(r.out.c_str()));
    peak = std::max(peak, r.peak_mb);
    if (r.wall_ms < best_run.wall_ms) best_run = r;
  }
  best_run.peak_mb = peak;
  if (run) *run = best_run;
  return best;
}

}  // namespace bench
