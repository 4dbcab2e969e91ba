// A burst of 10,000 file changes against the real watcher: how many events
// reach the consumer after coalescing, whether what did not fit was
// reported as lost changes, how long after the last write the batch
// arrives, and the process's peak memory.
//
//   watcher_bench [debounce_ms]   (default 500)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "watcher/watcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorix::watcher::FileEvent;

namespace {

long PeakRSSKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Scenario {
  const char* name;
  int files;        // distinct paths
  int writes_each;  // changes per path
  bool create;      // the files appear during the burst (else they exist and are modified)
};

void Run(const Scenario& s, int64_t debounce_ms, const std::string& base) {
  std::string root = base + "/" + s.name;
  fs::create_directories(root);
  const int kDirs = 10;
  std::vector<std::string> paths;
  for (int i = 0; i < s.files; i++) {
    std::string dir = root + "/d" + std::to_string(i % kDirs);
    fs::create_directories(dir);
    paths.push_back(dir + "/f" + std::to_string(i) + ".go");
    if (!s.create) {
      int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      close(fd);
    }
  }
  auto w = quorix::watcher::NewWatcher(root, quorix::watcher::IgnoreFunc(), debounce_ms);
  if (!w.ok()) {
    std::fprintf(stderr, "watcher: %s\n", w.error().message().c_str());
    std::exit(1);
  }
  auto ctx = quorix::core::Context::WithCancel(quorix::core::Context::Background());
  if (auto err = (*w)->Start(ctx); !err.ok()) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    std::exit(1);
  }

  // A consumer that is never the bottleneck: it only counts.
  std::atomic<long> received{0};
  std::atomic<bool> stop{false};
  Clock::time_point first_event{}, last_event{};
  std::set<std::string> distinct;
  std::thread consumer([&] {
    while (!stop.load()) {
      auto ev = (*w)->Events().Receive(std::chrono::milliseconds(50));
      if (!ev) continue;
      auto now = Clock::now();
      if (received.load() == 0) first_event = now;
      last_event = now;
      distinct.insert(ev->path);
      received++;
    }
  });

  long rss_before = PeakRSSKiB();
  auto start = Clock::now();
  const std::string line = "package p // change\n";
  for (int round = 0; round < s.writes_each; round++) {
    for (const std::string& p : paths) {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
      close(fd);
    }
  }
  auto last_write = Clock::now();

  // Wait for the batch: events stop arriving for a few debounce intervals.
  long seen = -1;
  auto quiet_since = Clock::now();
  auto quiet_for = std::chrono::milliseconds(std::max<int64_t>(debounce_ms, 0) * 3 + 500);
  while (Clock::now() - quiet_since < quiet_for) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long r = received.load();
    if (r != seen) {
      seen = r;
      quiet_since = Clock::now();
    }
  }
  stop = true;
  consumer.join();
  // What did not fit is reported as lost changes, for the session to rescan.
  bool lost = (*w)->Events().TakeLost();
  (*w)->Close();

  long changes = static_cast<long>(s.files) * s.writes_each;
  std::printf(
      "%-28s changes=%ld distinct_paths=%d burst=%.1fms delivered=%ld distinct_delivered=%zu dropped=%ld lost=%s\n",
      s.name, changes, s.files, Ms(last_write - start), received.load(), distinct.size(),
      static_cast<long>(s.files) - static_cast<long>(distinct.size()), lost ? "reported" : "no");
  if (received.load() > 0) {
    std::printf("%-28s last write -> first event %.1fms, -> last event %.1fms (debounce %lldms)\n", "",
                Ms(first_event - last_write), Ms(last_event - last_write), static_cast<long long>(debounce_ms));
  }
  std::printf("%-28s peak RSS %ld KiB (before burst %ld KiB)\n", "", PeakRSSKiB(), rss_before);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t debounce_ms = argc > 1 ? std::atoll(argv[1]) : 500;
  // The drops are counted here; their log lines would only flood the terminal.
  FILE* devnull = std::fopen("/dev/null", "w");
  quorix::core::log::SetOutput(devnull);
  char tmpl[] = "/tmp/quorix-watcher-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string base = tmpl;
  const Scenario scenarios[] = {
      {"100 files x 100 writes", 100, 100, false},
      {"1000 files x 10 writes", 1000, 10, false},
      {"10000 new files x 1 write", 10000, 1, true},
  };
  for (const auto& s : scenarios) Run(s, debounce_ms, base);
  fs::remove_all(base);
  quorix::core::log::SetOutput(nullptr);
  std::fclose(devnull);
  return 0;
}
