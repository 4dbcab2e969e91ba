// In-memory stand-ins for the store and the embedder, recording what the
// search engine asks of them.
#pragma once

#include <string>
#include <vector>

#include "embedder/embedder.h"
#include "store/store.h"

namespace quorix::search::testing {

// Both line numbers are 1, so chunks with the same path also tie on line. A test about line order
// has to set start_line itself, and one about vectors has to fill the vector.
inline store::Chunk MakeChunk(const std::string& id, const std::string& path, const std::string& content = "") {
  store::Chunk c;
  c.id = id;
  c.file_path = path;
  c.start_line = 1;
  c.end_line = 1;
  c.content = content;
  return c;
}

inline store::SearchResult MakeResult(const std::string& id, const std::string& path, float score,
                                      const std::string& content = "") {
  return store::SearchResult{MakeChunk(id, path, content), score};
}

// Results and errors are set by the test beforehand, and the calls are recorded for it to inspect
// afterwards. The query passed to Search is recorded but has no influence on what comes back.
class FakeStore : public store::VectorStore {
 public:
  // What Search returns (cut to the limit when it is above 0, like the local
  // store) and GetAllChunks returns.
  std::vector<store::SearchResult> results;
  // Independent of results: a hybrid test has to fill both lists, and the same id may carry
  // different content in each.
  std::vector<store::Chunk> chunks;
  // A default-constructed error counts as ok(), so a call fails only after a test has assigned one
  // here.
  core::Error search_error;
  core::Error all_chunks_error;

  // One entry per Search call, in call order and at the same index as in search_queries.
  std::vector<int64_t> search_limits;
  std::vector<std::vector<float>> search_queries;
  int all_chunks_calls = 0;

  core::Result<std::vector<store::SearchResult>> Search(const core::Context&, const std::vector<float>& query,
                                                        int64_t limit) override {
    // Recorded before the error check, so a failing call leaves a trace too and an empty list
    // proves that Search was not reached.
    search_limits.push_back(limit);
    search_queries.push_back(query);
    if (!search_error.ok()) return search_error;
    std::vector<store::SearchResult> out = results;
    // The limit is tested for being positive before the cast, so a negative one is never turned
    // into a huge size. The size comparison keeps resize from padding: 5 results with limit 6 stay
    // 5.
    if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(limit);
    return out;
  }
  core::Result<std::vector<store::Chunk>> GetAllChunks(const core::Context&) override {
    all_chunks_calls++;
    if (!all_chunks_error.ok()) return all_chunks_error;
    return chunks;
  }

  // The rest of the interface succeeds without storing anything, so SaveChunks does not add to
  // chunks.
  core::Error SaveChunks(const core::Context&, const std::vector<store::Chunk>&) override { return {}; }
  core::Error DeleteByFile(const core::Context&, const std::string&) override { return {}; }
  core::Result<std::optional<store::Document>> GetDocument(const core::Context&, const std::string&) override {
    // A successful result holding an empty optional: the document is absent, which is different
    // from an error.
    return std::optional<store::Document>();
  }
  core::Error SaveDocument(const core::Context&, const store::Document&) override { return {}; }
  core::Error DeleteDocument(const core::Context&, const std::string&) override { return {}; }
  core::Result<std::vector<std::string>> ListDocuments(const core::Context&) override {
    return std::vector<std::string>();
  }
  core::Error Load(const core::Context&) override { return {}; }
  core::Error Persist(const core::Context&) override { return {}; }
  core::Error Close() override { return {}; }
  core::Result<store::IndexStats> GetStats(const core::Context&) override { return store::IndexStats(); }
  core::Result<std::vector<store::FileStats>> ListFilesWithStats(const core::Context&) override {
    return std::vector<store::FileStats>();
  }
  core::Result<std::vector<store::Chunk>> GetChunksForFile(const core::Context&, const std::string&) override {
    return std::vector<store::Chunk>();
  }
};

class FakeEmbedder : public embedder::Embedder {
 public:
  // Has length 1, as 0.36 + 0.64 = 1, and two components to agree with Dimensions(). A test may
  // assign a vector of another length; Dimensions() still says 2.
  embedder::Vector vector = {0.6f, 0.8f};
  core::Error error;
  std::vector<std::string> texts;

  core::Result<embedder::Vector> Embed(const core::Context&, const std::string& text) override {
    // Kept before the error check, so a failed embedding still shows which text was asked for.
    texts.push_back(text);
    if (!error.ok()) return error;
    return vector;
  }
  core::Result<std::vector<embedder::Vector>> EmbedBatch(const core::Context&,
                                                         const std::vector<std::string>&) override {
    // Fails rather than returning made-up vectors, so an unexpected batch call surfaces as an
    // error in the test.
    return core::Error::New("EmbedBatch is not used by the search engine");
  }
  int Dimensions() const override { return 2; }
  core::Error Close() override { return {}; }
};

}  // namespace quorix::search::testing
