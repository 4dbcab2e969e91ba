// Scan + chunk + hash throughput of the indexing pipeline over a large real
// tree, with a store and an embedder that cost nothing, so the figures are
// the pipeline's own.
//
//   scan_bench [root]        (default /usr/include)
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <string>

#include "indexer/chunker.h"
#include "indexer/gitignore.h"
#include "indexer/indexer.h"
#include "indexer/scanner.h"

using namespace quorix;

namespace {

class NullStore : public store::VectorStore {
 public:
  core::Error SaveChunks(const core::Context&, const std::vector<store::Chunk>&) override { return {}; }
  core::Error DeleteByFile(const core::Context&, const std::string&) override { return {}; }
  core::Result<std::vector<store::SearchResult>> Search(const core::Context&, const std::vector<float>&,
                                                        int64_t) override {
    return std::vector<store::SearchResult>{};
  }
  // An empty optional inside a successful result means "no such document", which differs from an
  // error. The indexer therefore never gets a stored document back from this store, even for a
  // file it has just saved.
  core::Result<std::optional<store::Document>> GetDocument(const core::Context&, const std::string&) override {
    return std::optional<store::Document>();
  }
  core::Error SaveDocument(const core::Context&, const store::Document&) override { return {}; }
  core::Error DeleteDocument(const core::Context&, const std::string&) override { return {}; }
  core::Result<std::vector<std::string>> ListDocuments(const core::Context&) override {
    return std::vector<std::string>{};
  }
  core::Error Load(const core::Context&) override { return {}; }
  core::Error Persist(const core::Context&) override { return {}; }
  core::Error Close() override { return {}; }
  core::Result<store::IndexStats> GetStats(const core::Context&) override { return store::IndexStats{}; }
  core::Result<std::vector<store::FileStats>> ListFilesWithStats(const core::Context&) override {
    return std::vector<store::FileStats>{};
  }
  core::Result<std::vector<store::Chunk>> GetChunksForFile(const core::Context&, const std::string&) override {
    return std::vector<store::Chunk>{};
  }
  core::Result<std::vector<store::Chunk>> GetAllChunks(const core::Context&) override {
    return std::vector<store::Chunk>{};
  }
};

// Embedder that does no model work: it ignores the text and hands out the same constant vector,
// with a reported dimension of 1.
class NullEmbedder : public embedder::Embedder {
 public:
  core::Result<embedder::Vector> Embed(const core::Context&, const std::string&) override {
    return embedder::Vector{0};
  }
  core::Result<std::vector<embedder::Vector>> EmbedBatch(const core::Context&,
                                                         const std::vector<std::string>& texts) override {
    // Keeps one vector per input text, so a batch of 3 texts yields 3 vectors and an empty batch
    // yields none.
    return std::vector<embedder::Vector>(texts.size(), embedder::Vector{0});
  }
  int Dimensions() const override { return 1; }
  core::Error Close() override { return {}; }
};

// Elapsed time from a to b as fractional seconds, so 250 ms gives 0.25. The earlier point goes
// first; swapped arguments give a negative value.
double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/usr/include";
  std::vector<std::string> ignore = {".git", "node_modules", "vendor", ".quorix"};

  auto t0 = std::chrono::steady_clock::now();
  auto matcher = indexer::NewIgnoreMatcher(root, ignore, "");
  auto t1 = std::chrono::steady_clock::now();
  indexer::Scanner scanner = indexer::NewScanner(root, *matcher);
  auto scan = scanner.Scan();
  // Taken before the error check and the size sum, so the scan figure covers only building the
  // scanner and running it.
  auto t2 = std::chrono::steady_clock::now();
  if (!scan.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", scan.error().message().c_str());
    return 1;
  }
  // Counts accepted files only; skipped ones add nothing to the throughput figures.
  int64_t bytes = 0;
  for (const auto& f : scan->files) bytes += f.size;

  indexer::Chunker chunker = indexer::NewChunker(512, 50);
  int64_t chunks = 0;
  // Works on the contents the scan already holds in memory, so this phase reads no files here.
  // Only the number of chunks is kept; the chunks themselves are discarded.
  for (const auto& f : scan->files) chunks += static_cast<int64_t>(chunker.ChunkWithContext(f.path, f.content).size());
  auto t3 = std::chrono::steady_clock::now();

  NullStore store;
  NullEmbedder emb;
  // The indexer gets plain pointers to the store and the embedder, so both are declared before it
  // and are destroyed after it.
  indexer::Indexer ix = indexer::NewIndexer(root, &store, &emb, chunker, scanner, core::Time());
  // Repeats the work of the earlier phases through the indexer, so its time is a separate
  // measurement and not the remainder after them.
  auto run = ix.IndexAllWithProgress(core::Context::Background(), nullptr);
  auto t4 = std::chrono::steady_clock::now();
  if (!run.ok()) {
    std::fprintf(stderr, "index failed: %s\n", run.error().message().c_str());
    return 1;
  }

  // The divisor is 2^20, and the rates below build on it: 52,428,800 bytes give 50, and a phase of
  // 0.5 s then prints 100.0.
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("root: %s\n", root.c_str());
  std::printf("files: %zu accepted, %zu skipped (minified/too large); %.1f MiB of text\n", scan->files.size(),
              scan->skipped.size(), mb);
  std::printf("ignore matcher build: %.3f s\n", Seconds(t0, t1));
  std::printf("scan (walk + read + UTF-8 check + SHA-256): %.3f s, %.1f MB/s, %.0f files/s\n", Seconds(t1, t2),
              mb / Seconds(t1, t2), static_cast<double>(scan->files.size()) / Seconds(t1, t2));
  std::printf("chunk (with header): %" PRId64 " chunks, %.3f s, %.1f MB/s\n", chunks, Seconds(t2, t3),
              mb / Seconds(t2, t3));
  // The file and chunk counts come from the indexer's own statistics, while the rate reuses the
  // size summed from the first scan.
  std::printf("full run (scan + chunk + null embed/store): %" PRId64 " files, %" PRId64 " chunks, %.3f s, %.1f MB/s\n",
              run->files_indexed, run->chunks_created, Seconds(t3, t4), mb / Seconds(t3, t4));
  return 0;
}
