#include "indexer/indexer.h"

#include <algorithm>
#include <unordered_set>

#include "core/log.h"
#include "core/strings.h"

namespace quorix::indexer {

Indexer::Indexer(std::string root, store::VectorStore* store, embedder::Embedder* embedder, Chunker chunker,
                 Scanner scanner, core::Time last_index_time)
    : root_(std::move(root)),
      store_(store),
      embedder_(embedder),
      chunker_(chunker),
      scanner_(std::move(scanner)),
      last_index_time_(last_index_time) {}

Indexer NewIndexer(std::string root, store::VectorStore* store, embedder::Embedder* embedder, Chunker chunker,
                   Scanner scanner, core::Time last_index_time) {
  return Indexer(std::move(root), store, embedder, chunker, std::move(scanner), last_index_time);
}

core::Result<IndexStats> Indexer::IndexAllWithProgress(const core::Context& ctx, const ProgressFunc& progress,
                                                       RunFiles* run_files) {
  const auto started = std::chrono::steady_clock::now();
  IndexStats stats;

  auto scanned = scanner_.Scan();
  if (!scanned.ok()) return core::Wrap("failed to scan files", scanned.error());
  const std::vector<FileInfo>& files = scanned->files;
  stats.files_skipped = static_cast<int64_t>(scanned->skipped.size());
  std::vector<FileOutcome> outcomes(files.size(), FileOutcome::kIndexed);

  auto listed = store_->ListDocuments(ctx);
  if (!listed.ok()) return core::Wrap("failed to list documents", listed.error());
  std::unordered_set<std::string> to_remove(listed->begin(), listed->end());

  // A recorded time in the future (a clock that ran ahead, a project copied
  // from such a machine) would hide every edit made until then.
  const bool time_shortcut =
      !reindex_all_ && !last_index_time_.IsZero() && !last_index_time_.After(core::Time::Now());
  // File times come from the kernel's coarse clock, which lags the clock
  // the run's time was read from by up to a tick: a file written just
  // after a run that started in the first moments of a second can carry a
  // time in the second before. The earliest second that could not vouch
  // is therefore taken a margin before the recorded time.
  constexpr int32_t kFileClockSlackNs = 50 * 1000 * 1000;
  const int64_t vouch_before =
      last_index_time_.Unix() - (last_index_time_.Nanosecond() < kFileClockSlackNs ? 1 : 0);
  const int64_t total = static_cast<int64_t>(files.size());
  for (int64_t i = 0; i < total; i++) {
    if (ctx.Done()) return ctx.Err();
    const FileInfo& file = files[static_cast<size_t>(i)];
    if (progress) progress(i + 1, total, file.path);

    // The status change time counts too: a file put back from a backup
    // keeps its old modification time. File times have whole seconds only,
    // so one of the last run's own second may have been written after that
    // run read it: only an earlier second vouches for it, the others are
    // compared by content below. The shortcut only vouches for files the
    // store holds: an index file deleted, lost to a failed write or cut
    // short by a crash must not leave the older files out for good.
    if (time_shortcut && std::max(file.mod_time, file.change_time) < vouch_before &&
        to_remove.count(file.path) > 0) {
      stats.files_skipped++;
      to_remove.erase(file.path);
      outcomes[static_cast<size_t>(i)] = FileOutcome::kSkipped;
      continue;
    }

    auto doc = store_->GetDocument(ctx, file.path);
    if (!doc.ok()) return core::Wrap(core::Sprintf("failed to get document %s", file.path.c_str()), doc.error());
    if (!reindex_all_ && doc->has_value() && (*doc)->hash == file.hash) {
      to_remove.erase(file.path);
      outcomes[static_cast<size_t>(i)] = FileOutcome::kUnchanged;
      continue;
    }

    auto count = IndexFile(ctx, file);
    if (!count.ok()) {
      stats.files_failed++;
      outcomes[static_cast<size_t>(i)] = FileOutcome::kFailed;
      core::log::Printf("Failed to index %s: %s", file.path.c_str(), count.error().message().c_str());
      continue;
    }
    stats.files_indexed++;
    stats.chunks_created += *count;
    to_remove.erase(file.path);
    // A blank file counts as indexed, but one that had no document before
    // has left the store as it was.
    if (*count == 0 && !doc->has_value()) outcomes[static_cast<size_t>(i)] = FileOutcome::kUnchanged;
  }
  if (ctx.Done()) return ctx.Err();

  for (const std::string& path : to_remove) {
    core::Error err = RemoveFile(ctx, path);
    if (!err.ok()) {
      core::log::Printf("Failed to remove %s: %s", path.c_str(), err.message().c_str());
      continue;
    }
    stats.files_removed++;
  }

  stats.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  if (run_files != nullptr) {
    run_files->files = std::move(scanned->files);
    run_files->outcomes = std::move(outcomes);
  }
  return stats;
}

core::Error Indexer::DropDocument(const core::Context& ctx, const std::string& path, core::Error cause) {
  // The old chunks are already gone. A Document left behind would still
  // carry the hash of the indexed content, and when the file has not changed
  // since, every later run would take it as up to date and never give it
  // chunks again. Best effort: the caller reports `cause`, and a full run
  // removes the document anyway.
  (void)store_->DeleteDocument(ctx, path);
  return cause;
}

core::Result<int64_t> Indexer::IndexFile(const core::Context& ctx, const FileInfo& file) {
  core::Error err = store_->DeleteByFile(ctx, file.path);
  if (!err.ok()) return core::Wrap("failed to delete existing chunks", err);

  std::vector<ChunkInfo> chunks = chunker_.ChunkWithContext(file.path, file.content);
  if (chunks.empty()) {
    // Nothing to embed and no document to save; a document from when the
    // file had content would list chunks that no longer exist.
    err = store_->DeleteDocument(ctx, file.path);
    if (!err.ok()) return core::Wrap("failed to delete document", err);
    return int64_t{0};
  }

  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const ChunkInfo& c : chunks) texts.push_back(c.content);
  auto vectors = embedder_->EmbedBatch(ctx, texts);
  if (!vectors.ok()) return DropDocument(ctx, file.path, core::Wrap("failed to embed chunks", vectors.error()));
  if (vectors->size() != texts.size()) {
    return DropDocument(ctx, file.path,
                        core::Wrap("failed to embed chunks",
                                   core::Error::Format("embedder returned %zu vectors for %zu texts",
                                                       vectors->size(), texts.size())));
  }

  const core::Time now = core::Time::Now();
  std::vector<store::Chunk> records;
  records.reserve(chunks.size());
  store::Document doc;
  doc.path = file.path;
  doc.hash = file.hash;
  doc.mod_time = core::Time::FromUnix(file.mod_time);
  doc.chunk_ids.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); i++) {
    ChunkInfo& c = chunks[i];
    store::Chunk r;
    r.id = c.id;
    r.file_path = c.file_path;
    r.start_line = c.start_line;
    r.end_line = c.end_line;
    r.content = std::move(c.content);
    r.vector = std::move((*vectors)[i]);
    r.hash = std::move(c.hash);
    r.updated_at = now;
    doc.chunk_ids.push_back(r.id);
    records.push_back(std::move(r));
  }

  err = store_->SaveChunks(ctx, records);
  if (!err.ok()) return DropDocument(ctx, file.path, core::Wrap("failed to save chunks", err));
  err = store_->SaveDocument(ctx, doc);
  if (!err.ok()) return core::Wrap("failed to save document", err);
  return static_cast<int64_t>(records.size());
}

core::Error Indexer::RemoveFile(const core::Context& ctx, const std::string& path) {
  core::Error err = store_->DeleteByFile(ctx, path);
  if (!err.ok()) return core::Wrap("failed to delete chunks", err);
  err = store_->DeleteDocument(ctx, path);
  if (!err.ok()) return core::Wrap("failed to delete document", err);
  return {};
}

}  // namespace quorix::indexer
