// The synthetic index the store benchmarks share, so that every store is
// measured on the same data: chunks of normally distributed floats and 2 KB
// of letters, `per_file` to a file and 1,000 to a directory.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "store/store.h"

namespace bench {

class SyntheticChunks {
 public:
  SyntheticChunks(int dims, int per_file) : dims_(dims), per_file_(per_file), rng_(42), text_(2048, ' ') {
    for (char& c : text_) c = static_cast<char>('a' + rng_() % 26);
  }

  // The i-th chunk; chunks are made in order, i = 0, 1, ...
  quorix::store::Chunk Make(int i) {
    quorix::store::Chunk c;
    std::string file = "src/pkg" + std::to_string(i / 1000) + "/file" + std::to_string(i / per_file_) + ".go";
    c.id = file + "_" + std::to_string(i % per_file_);
    c.file_path = file;
    c.start_line = (i % per_file_) * 40 + 1;
    c.end_line = c.start_line + 50;
    c.content = "File: " + file + "\n\n" + text_;
    c.vector.resize(dims_);
    for (float& x : c.vector) x = dist_(rng_);
    c.hash = "0123456789abcdef";
    c.updated_at = quorix::core::Time::Now();
    return c;
  }

  // The first n chunks at once.
  std::vector<quorix::store::Chunk> MakeAll(int n) {
    std::vector<quorix::store::Chunk> chunks;
    chunks.reserve(n);
    for (int i = 0; i < n; ++i) chunks.push_back(Make(i));
    return chunks;
  }

 private:
  int dims_;
  int per_file_;
  std::mt19937 rng_;
  std::normal_distribution<float> dist_;
  std::string text_;
};

// `n` query vectors of the same distribution, from a seed of their own.
inline std::vector<std::vector<float>> SyntheticQueries(int n, int dims) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < n; ++q) {
    std::vector<float> v(dims);
    for (float& x : v) x = dist(rng);
    queries.push_back(std::move(v));
  }
  return queries;
}

}  // namespace bench
