// The builtin embedder, each model side by side: how fast it embeds chunk
// text on one core, how long one query takes to embed, and how well its
// vectors find code for natural-language questions, against the plain
// substring text search over the same chunks (and the two fused, as hybrid
// search does). bench/retrieval_bench measures ranking on real repositories.
//
// Retrieval corpus: modules of the Python standard library installed on the
// machine (code none of us wrote). Each question below was written from what
// its module is for, not from the module's text. Files that are missing are
// skipped and reported.
//
// Usage: builtin_embedder_bench [python-lib-dir] [dimensions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/fs.h"
#include "embedder/builtin.h"
#include "indexer/chunker.h"
#include "search/hybrid.h"
#include "store/store.h"

namespace {

using quorix::embedder::BuiltinEmbedder;
using quorix::embedder::BuiltinModel;
using quorix::embedder::Vector;

struct Question {
  const char* text;
  const char* answer;  // file relative to the library directory
};

// Every answer file is in the corpus; the other corpus files are there to be
// confused with them (getopt vs argparse, glob vs fnmatch, zipfile vs
// tarfile, random vs secrets, filecmp vs difflib, queue vs heapq, ...).
const Question kQuestions[] = {
    {"wrap long lines of text to a fixed width", "textwrap.py"},
    {"command line option parsing with subcommands and help messages", "argparse.py"},
    {"find the insertion point in a sorted list", "bisect.py"},
    {"priority queue built on a binary heap", "heapq.py"},
    {"keyed message authentication code for verifying data", "hmac.py"},
    {"check whether an address belongs to an IPv4 network", "ipaddress.py"},
    {"split a shell command line into words respecting quotes", "shlex.py"},
    {"recursively copy a directory tree and delete it", "shutil.py"},
    {"send an email through a mail server", "smtplib.py"},
    {"compute the median and standard deviation of numbers", "statistics.py"},
    {"read and write tar archives", "tarfile.py"},
    {"generate universally unique identifiers", "uuid.py"},
    {"split a URL into scheme, host and path and escape special characters", "urllib/parse.py"},
    {"convert colours between RGB and HSV", "colorsys.py"},
    {"guess the content type of a file from its extension", "mimetypes.py"},
    {"compare two sequences of lines and show their differences", "difflib.py"},
    {"match file names against shell wildcard patterns", "fnmatch.py"},
    {"create temporary files and directories that are cleaned up", "tempfile.py"},
    {"read rows from comma separated value files", "csv.py"},
    {"generate cryptographically strong random tokens for passwords", "secrets.py"},
};

const char* kDistractors[] = {
    "base64.py",   "calendar.py", "getopt.py", "gettext.py",       "glob.py",    "gzip.py",   "json/decoder.py",
    "string.py",   "zipfile.py",  "queue.py",  "http/cookies.py",  "sched.py",   "quopri.py", "netrc.py",
    "pprint.py",   "copy.py",     "filecmp.py", "random.py",       "ftplib.py",  "locale.py", "email/utils.py",
    "datetime.py", "pathlib.py",  "tokenize.py",
};

double Cosine(const Vector& a, const Vector& b) {
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i];
  return dot;  // both are unit vectors (or zero)
}

// 0-based rank of the first result from `file`, or -1.
int RankOf(const std::vector<quorix::store::SearchResult>& ranked, const std::string& file) {
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i].chunk.file_path == file) return static_cast<int>(i);
  }
  return -1;
}

struct Tally {
  int top1 = 0, top5 = 0, found = 0;
  double mrr = 0;
  void Add(int rank) {
    if (rank < 0) return;
    ++found;
    if (rank == 0) ++top1;
    if (rank < 5) ++top5;
    mrr += 1.0 / (rank + 1);
  }
};

}  // namespace

int Run(const std::string& lib, int dims, const quorix::indexer::Chunker& chunker, const BuiltinEmbedder& emb);

int main(int argc, char** argv) {
  const std::string lib = argc > 1 ? argv[1] : "/usr/lib/python3.11";
  const int dims = argc > 2 ? std::atoi(argv[2]) : 768;
  const quorix::indexer::Chunker chunker;  // default size and overlap, as the indexer uses
  for (auto [model, name] : {std::pair{BuiltinModel::kHashV1, "hash-v1"}, std::pair{BuiltinModel::kHashV2, "hash-v2"}}) {
    std::printf("==== %s ====\n", name);
    if (int rc = Run(lib, dims, chunker, BuiltinEmbedder(dims, model)); rc != 0) return rc;
    std::printf("\n");
  }
  return 0;
}

int Run(const std::string& lib, int dims, const quorix::indexer::Chunker& chunker, const BuiltinEmbedder& emb) {
  const auto ctx = quorix::core::Context::Background();

  // ---- Throughput: every top-level module of the library, chunked. ----
  std::vector<std::string> texts;
  size_t bytes = 0;
  {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& ent : std::filesystem::directory_iterator(lib, ec)) {
      if (ent.is_regular_file() && ent.path().extension() == ".py") files.push_back(ent.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto content = quorix::core::ReadFile(f);
      if (!content.ok()) continue;
      for (auto& c : chunker.ChunkWithContext(f.substr(lib.size() + 1), *content)) {
        bytes += c.content.size();
        texts.push_back(std::move(c.content));
      }
    }
  }
  if (texts.empty()) {
    std::fprintf(stderr, "no Python modules under %s\n", lib.c_str());
    return 1;
  }
  Vector v;
  for (size_t i = 0; i < std::min<size_t>(texts.size(), 50); ++i) emb.EmbedInto(texts[i], &v);  // warm up
  double best = 1e100;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& t : texts) emb.EmbedInto(t, &v);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  std::printf("throughput: %zu chunks, %.2f MB of chunk text, dimensions %d\n", texts.size(), bytes / 1e6, dims);
  std::printf("  best of 3: %.3f s = %.1f MB/s, %.1f us per chunk (one core)\n", best, bytes / 1e6 / best,
              best * 1e6 / texts.size());
  {
    constexpr int kRounds = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& q : kQuestions) emb.EmbedInto(q.text, &v);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  query embedding: %.2f us per question (mean of %d)\n", s * 1e6 / (kRounds * std::size(kQuestions)),
                kRounds * static_cast<int>(std::size(kQuestions)));
  }

  // ---- Retrieval. ----
  std::vector<std::string> corpus;
  for (const auto& q : kQuestions) corpus.push_back(q.answer);
  for (const char* d : kDistractors) corpus.push_back(d);
  std::vector<quorix::store::Chunk> chunks;
  std::vector<std::string> missing;
  int files = 0;
  for (const auto& rel : corpus) {
    auto content = quorix::core::ReadFile(lib + "/" + rel);
    if (!content.ok()) {
      missing.push_back(rel);
      continue;
    }
    ++files;
    for (auto& c : chunker.ChunkWithContext(rel, *content)) {
      quorix::store::Chunk ch;
      ch.id = c.id;
      ch.file_path = c.file_path;
      ch.start_line = c.start_line;
      ch.end_line = c.end_line;
      ch.content = std::move(c.content);
      emb.EmbedInto(ch.content, &ch.vector);
      chunks.push_back(std::move(ch));
    }
  }
  std::printf("\nretrieval: %d files, %zu chunks, %zu questions\n", files, chunks.size(), std::size(kQuestions));
  for (const auto& m : missing) std::printf("  (missing: %s)\n", m.c_str());

  Tally vec, text, fused;
  std::printf("  %-68s %6s %6s %6s\n", "question -> file", "vector", "text", "hybrid");
  for (const auto& q : kQuestions) {
    Vector qv;
    emb.EmbedInto(q.text, &qv);
    std::vector<quorix::store::SearchResult> ranked;
    ranked.reserve(chunks.size());
    for (const auto& c : chunks) ranked.push_back({c, static_cast<float>(Cosine(qv, c.vector))});
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    auto textual = quorix::search::TextSearch(ctx, chunks, q.text, 0);
    auto both = quorix::search::ReciprocalRankFusion(60, 0, {ranked, textual});
    int rv = RankOf(ranked, q.answer), rt = RankOf(textual, q.answer), rf = RankOf(both, q.answer);
    vec.Add(rv);
    text.Add(rt);
    fused.Add(rf);
    auto show = [](int r) { return r < 0 ? std::string("-") : std::to_string(r + 1); };
    std::string label = std::string(q.text) + " -> " + q.answer;
    if (label.size() > 68) label = label.substr(0, 65) + "...";
    std::printf("  %-68s %6s %6s %6s\n", label.c_str(), show(rv).c_str(), show(rt).c_str(), show(rf).c_str());
  }
  const int n = static_cast<int>(std::size(kQuestions));
  auto line = [n](const char* name, const Tally& t) {
    std::printf("  %-28s top-1 %2d/%d   top-5 %2d/%d   MRR %.3f\n", name, t.top1, n, t.top5, n, t.mrr / n);
  };
  std::printf("\n");
  line("builtin vectors", vec);
  line("substring text search", text);
  line("hybrid (RRF, k=60)", fused);
  return 0;
}
