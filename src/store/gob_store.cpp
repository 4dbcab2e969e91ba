#include "store/gob_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "store/gob_file.h"

namespace quorix::store {

const gob::TypeRef<Chunk>& ChunkGobType() {
  static const gob::TypeRef<Chunk> type = gob::RecordBuilder<Chunk>("Chunk")
                                              .Field("ID", &Chunk::id)
                                              .Field("FilePath", &Chunk::file_path)
                                              .Field("StartLine", &Chunk::start_line)
                                              .Field("EndLine", &Chunk::end_line)
                                              .Field("Content", &Chunk::content)
                                              .Field("Vector", &Chunk::vector)
                                              .Field("Hash", &Chunk::hash)
                                              .Field("UpdatedAt", &Chunk::updated_at)
                                              .Build();
  return type;
}

const gob::TypeRef<Document>& DocumentGobType() {
  static const gob::TypeRef<Document> type = gob::RecordBuilder<Document>("Document")
                                                 .Field("Path", &Document::path)
                                                 .Field("Hash", &Document::hash)
                                                 .Field("ModTime", &Document::mod_time)
                                                 .Field("ChunkIDs", &Document::chunk_ids)
                                                 .Build();
  return type;
}

const gob::TypeRef<GobData>& GobDataType() {
  using ChunkMap = decltype(GobData::chunks);
  using DocumentMap = decltype(GobData::documents);
  static const gob::TypeRef<GobData> type =
      gob::RecordBuilder<GobData>("gobData")
          .Field("Chunks", &GobData::chunks, gob::MapOf<ChunkMap>(gob::TypeFor<std::string>(), ChunkGobType()))
          .Field("Documents", &GobData::documents,
                 gob::MapOf<DocumentMap>(gob::TypeFor<std::string>(), DocumentGobType()))
          .Build();
  return type;
}

namespace {

double SquaredNorm(const float* a, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(a[i]);
  return s;
}

float Finish(double dot, double na, double nb) {
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

// Scores one vector of the query's length. `na` is the query's squared norm,
// summed in the same order as here, so the result equals CosineSimilarity.
float Score1(const float* q, size_t n, double na, const float* v) {
  double dot = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = q[i], y = v[i];
    dot += x * y;
    nb += y * y;
  }
  return Finish(dot, na, nb);
}

// Four vectors at once: each keeps its own sums in index order (so every
// score is bit-identical to Score1), but the eight independent chains keep
// the floating-point units busy instead of waiting on one addition.
void Score4(const float* q, size_t n, double na, const float* const* v, float* out) {
  double d0 = 0, d1 = 0, d2 = 0, d3 = 0, n0 = 0, n1 = 0, n2 = 0, n3 = 0;
  const float *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
  for (size_t i = 0; i < n; ++i) {
    double x = q[i];
    double y0 = v0[i], y1 = v1[i], y2 = v2[i], y3 = v3[i];
    d0 += x * y0;
    n0 += y0 * y0;
    d1 += x * y1;
    n1 += y1 * y1;
    d2 += x * y2;
    n2 += y2 * y2;
    d3 += x * y3;
    n3 += y3 * y3;
  }
  out[0] = Finish(d0, na, n0);
  out[1] = Finish(d1, na, n1);
  out[2] = Finish(d2, na, n2);
  out[3] = Finish(d3, na, n3);
}

// NaN scores (from vectors holding NaN or infinities) sort after all others,
// which also keeps the comparison a strict weak order.
float SortKey(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

}  // namespace

float CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  return Finish(dot, na, nb);
}

GOBStore::GOBStore(std::string index_path) : index_path_(std::move(index_path)) {}

std::unique_ptr<GOBStore> NewGOBStore(const std::string& index_path) {
  return std::make_unique<GOBStore>(index_path);
}

core::Error GOBStore::SaveChunks(const core::Context&, const std::vector<Chunk>& chunks) {
  std::unique_lock lock(mu_);
  for (const Chunk& c : chunks) data_.chunks.insert_or_assign(c.id, c);
  return core::Error();
}

core::Error GOBStore::DeleteByFile(const core::Context&, const std::string& path) {
  std::unique_lock lock(mu_);
  auto it = data_.documents.find(path);
  if (it == data_.documents.end()) return core::Error();
  for (const std::string& id : it->second.chunk_ids) data_.chunks.erase(id);
  return core::Error();
}

core::Result<std::vector<SearchResult>> GOBStore::Search(const core::Context&, const std::vector<float>& query,
                                                         int64_t limit) {
  std::shared_lock lock(mu_);
  const size_t n = query.size();
  const double na = SquaredNorm(query.data(), n);

  std::vector<std::pair<float, const Chunk*>> scored;
  scored.reserve(data_.chunks.size());
  const float* batch[4];
  const Chunk* batch_chunks[4];
  int pending = 0;
  for (const auto& [id, c] : data_.chunks) {
    if (c.vector.size() != n) {
      scored.emplace_back(0.0f, &c);
      continue;
    }
    batch[pending] = c.vector.data();
    batch_chunks[pending] = &c;
    if (++pending == 4) {
      float s[4];
      Score4(query.data(), n, na, batch, s);
      for (int i = 0; i < 4; ++i) scored.emplace_back(s[i], batch_chunks[i]);
      pending = 0;
    }
  }
  for (int i = 0; i < pending; ++i) scored.emplace_back(Score1(query.data(), n, na, batch[i]), batch_chunks[i]);

  auto better = [](const std::pair<float, const Chunk*>& a, const std::pair<float, const Chunk*>& b) {
    return SortKey(a.first) > SortKey(b.first);
  };
  size_t keep = scored.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < keep) keep = static_cast<size_t>(limit);
  if (keep < scored.size()) {
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  } else {
    std::sort(scored.begin(), scored.end(), better);
  }

  std::vector<SearchResult> results;
  results.reserve(keep);
  for (size_t i = 0; i < keep; ++i) results.push_back(SearchResult{*scored[i].second, scored[i].first});
  return results;
}

core::Result<std::optional<Document>> GOBStore::GetDocument(const core::Context&, const std::string& path) {
  std::shared_lock lock(mu_);
  auto it = data_.documents.find(path);
  if (it == data_.documents.end()) return std::optional<Document>();
  return std::optional<Document>(it->second);
}

core::Error GOBStore::SaveDocument(const core::Context&, const Document& doc) {
  std::unique_lock lock(mu_);
  data_.documents.insert_or_assign(doc.path, doc);
  return core::Error();
}

core::Error GOBStore::DeleteDocument(const core::Context&, const std::string& path) {
  std::unique_lock lock(mu_);
  data_.documents.erase(path);
  return core::Error();
}

core::Result<std::vector<std::string>> GOBStore::ListDocuments(const core::Context&) {
  std::shared_lock lock(mu_);
  std::vector<std::string> paths;
  paths.reserve(data_.documents.size());
  for (const auto& [path, doc] : data_.documents) paths.push_back(path);
  return paths;
}

core::Error GOBStore::Load(const core::Context&) {
  std::unique_lock lock(mu_);
  auto src = gob::FileSource::Open(index_path_);
  if (!src.ok()) {
    if (src.error().IsNotExist()) return core::Error();
    return core::Wrap("failed to open index file", src.error());
  }
  // Decode aside so a damaged file leaves the current maps untouched.
  GobData fresh;
  core::Error err = gob::Decode(GobDataType(), src->get(), &fresh);
  if (!err.ok()) return core::Wrap("failed to decode index", err);
  data_ = std::move(fresh);
  return core::Error();
}

core::Error GOBStore::Persist(const core::Context&) {
  std::shared_lock lock(mu_);
  auto sink = gob::AtomicFileSink::Create(index_path_, 0666);
  if (!sink.ok()) return core::Wrap("failed to create index file", sink.error());
  core::Error err = gob::Encode(GobDataType(), data_, sink->get());
  if (err.ok()) err = (*sink)->Commit();
  if (!err.ok()) return core::Wrap("failed to encode index", err);
  return core::Error();
}

core::Error GOBStore::Close() { return core::Error(); }

core::Result<IndexStats> GOBStore::GetStats(const core::Context&) {
  std::shared_lock lock(mu_);
  IndexStats stats;
  stats.total_files = static_cast<int64_t>(data_.documents.size());
  stats.total_chunks = static_cast<int64_t>(data_.chunks.size());
  struct stat st;
  if (::stat(index_path_.c_str(), &st) == 0) stats.index_size = static_cast<int64_t>(st.st_size);
  for (const auto& [id, c] : data_.chunks) {
    if (c.updated_at.After(stats.last_updated)) stats.last_updated = c.updated_at;
  }
  return stats;
}

core::Result<std::vector<FileStats>> GOBStore::ListFilesWithStats(const core::Context&) {
  std::shared_lock lock(mu_);
  std::vector<FileStats> files;
  files.reserve(data_.documents.size());
  for (const auto& [path, doc] : data_.documents) {
    files.push_back(FileStats{doc.path, static_cast<int64_t>(doc.chunk_ids.size()), doc.mod_time});
  }
  return files;
}

core::Result<std::vector<Chunk>> GOBStore::GetChunksForFile(const core::Context&, const std::string& path) {
  std::shared_lock lock(mu_);
  std::vector<Chunk> out;
  auto it = data_.documents.find(path);
  if (it == data_.documents.end()) return out;
  out.reserve(it->second.chunk_ids.size());
  for (const std::string& id : it->second.chunk_ids) {
    auto c = data_.chunks.find(id);
    if (c != data_.chunks.end()) out.push_back(c->second);
  }
  return out;
}

core::Result<std::vector<Chunk>> GOBStore::GetAllChunks(const core::Context&) {
  std::shared_lock lock(mu_);
  std::vector<Chunk> out;
  out.reserve(data_.chunks.size());
  for (const auto& [id, c] : data_.chunks) out.push_back(c);
  return out;
}

core::Error GOBStore::ForEachChunk(const core::Context&, const std::function<void(const Chunk&)>& visit) {
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : data_.chunks) visit(c);
  return core::Error();
}

std::pair<int64_t, int64_t> GOBStore::Stats() const {
  std::shared_lock lock(mu_);
  return {static_cast<int64_t>(data_.documents.size()), static_cast<int64_t>(data_.chunks.size())};
}

}  // namespace quorix::store
