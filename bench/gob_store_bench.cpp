// Persist, Load and Search of the local file store over synthetic indexes
// (768-dimensional vectors, 2 KB contents). Each phase runs in its own child
// process so its peak memory is its own.
//
//   gob_store_bench [chunk counts...]   (default: 10000 100000)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store/gob_store.h"

namespace {

using quorix::store::Chunk;
using quorix::store::Document;
using quorix::store::GOBStore;
const quorix::core::Context kCtx = quorix::core::Context::Background();
constexpr int kDims = 768;
constexpr int kChunksPerFile = 10;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double PeakMB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double FileMB(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / (1 << 20) : 0;
}

void Fill(GOBStore* store, int n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> dist;
  std::string text(2048, ' ');
  for (char& c : text) c = static_cast<char>('a' + rng() % 26);
  std::vector<Chunk> batch;
  for (int i = 0; i < n; ++i) {
    Chunk c;
    std::string file = "src/pkg" + std::to_string(i / 1000) + "/file" + std::to_string(i / kChunksPerFile) + ".go";
    c.id = file + "_" + std::to_string(i % kChunksPerFile);
    c.file_path = file;
    c.start_line = (i % kChunksPerFile) * 40 + 1;
    c.end_line = c.start_line + 50;
    c.content = "File: " + file + "\n\n" + text;
    c.vector.resize(kDims);
    for (float& x : c.vector) x = dist(rng);
    c.hash = "0123456789abcdef";
    c.updated_at = quorix::core::Time::Now();
    batch.push_back(std::move(c));
    if (i % kChunksPerFile == kChunksPerFile - 1 || i == n - 1) {
      Document d;
      d.path = file;
      d.hash = std::string(64, 'e');
      d.mod_time = quorix::core::Time::FromUnix(1700000000);
      for (const Chunk& ch : batch) d.chunk_ids.push_back(ch.id);
      (void)store->SaveChunks(kCtx, batch);
      (void)store->SaveDocument(kCtx, d);
      batch.clear();
    }
  }
}

// Runs `fn` in a child process and waits for it.
void InChild(const std::function<void()>& fn) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printf("  (phase failed: status %d)\n", status);
}

void Run(int n, const std::string& dir) {
  std::string path = dir + "/index-" + std::to_string(n) + ".gob";
  printf("%d chunks, %d dims, 2 KB contents\n", n, kDims);
  InChild([&] {
    GOBStore store(path);
    Fill(&store, n);
    double base = PeakMB();
    auto t0 = std::chrono::steady_clock::now();
    quorix::core::Error err = store.Persist(kCtx);
    auto t1 = std::chrono::steady_clock::now();
    if (!err.ok()) {
      printf("  persist failed: %s\n", err.message().c_str());
      _exit(1);
    }
    double mb = FileMB(path);
    printf("  persist  %8.3f s  %7.1f MB  %7.1f MB/s  peak RSS %7.1f MB (%.1f MB before)\n", Seconds(t0, t1), mb,
           mb / Seconds(t0, t1), PeakMB(), base);
  });
  InChild([&] {
    GOBStore store(path);
    auto t0 = std::chrono::steady_clock::now();
    quorix::core::Error err = store.Load(kCtx);
    auto t1 = std::chrono::steady_clock::now();
    if (!err.ok()) {
      printf("  load failed: %s\n", err.message().c_str());
      _exit(1);
    }
    double mb = FileMB(path);
    printf("  load     %8.3f s  %7.1f MB  %7.1f MB/s  peak RSS %7.1f MB  (%lld chunks)\n", Seconds(t0, t1), mb,
           mb / Seconds(t0, t1), PeakMB(), static_cast<long long>(store.Stats().second));

    std::mt19937 rng(7);
    std::normal_distribution<float> dist;
    std::vector<float> q(kDims);
    for (float& x : q) x = dist(rng);
    for (int64_t limit : {10, 0}) {
      const int reps = 5;
      auto s0 = std::chrono::steady_clock::now();
      size_t got = 0;
      for (int r = 0; r < reps; ++r) got = store.Search(kCtx, q, limit)->size();
      auto s1 = std::chrono::steady_clock::now();
      printf("  search   %8.1f ms per query  (limit %lld, %zu results)\n", Seconds(s0, s1) * 1000 / reps,
             static_cast<long long>(limit), got);
    }
  });
  unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/gob-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = buf.data();
  for (int n : sizes) Run(n, dir);
  rmdir(dir.c_str());
  return 0;
}
