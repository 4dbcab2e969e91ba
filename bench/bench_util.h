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
// output captured, standard error passed through, in `cwd` when given.
inline Run Spawn(const std::vector<std::string>& argv, const std::string& cwd = "",
                 const std::vector<std::string>& env_extra = {}) {
  std::string out_path = (std::filesystem::temp_directory_path() /
                          ("bench-out-" + std::to_string(getpid()) + ".txt")).string();
  std::vector<std::string> args = argv;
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
