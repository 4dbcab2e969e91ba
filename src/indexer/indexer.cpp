#include "indexer/indexer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/cpus.h"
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

size_t DefaultIndexThreads() {
  if (const char* v = std::getenv("QUORIX_INDEX_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end == '\0' && n > 0 && n <= 1024) return static_cast<size_t>(n);
  }
  return core::UsableCpus();
}

namespace {

using Clock = std::chrono::steady_clock;

// Lets at most `limit` callers in at once, in the order of their tickets
// (0, 1, 2, ...), so that a service sees the requests in scan order; a
// limit of 0 lets everyone in at once, in any order.
class Gate {
 public:
  explicit Gate(size_t limit) : limit_(limit) {}
  void Enter(size_t ticket) {
    if (limit_ == 0) return;
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ || (next_ == ticket && inside_ < limit_); });
    next_++;
    inside_++;
    cv_.notify_all();  // the next ticket may enter too
  }
  void Leave() {
    if (limit_ == 0) return;
    {
      std::lock_guard l(mu_);
      inside_--;
    }
    cv_.notify_all();
  }
  // Lets everyone in from now on: a run that ends early leaves tickets
  // that will never enter, and those after them must not wait for them.
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // A ticket whose holder will not enter.
  void Pass(size_t ticket) {
    Enter(ticket);
    Leave();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  size_t inside_ = 0;
  bool open_ = false;
};

std::chrono::nanoseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t);
}

}  // namespace

core::Result<IndexStats> Indexer::IndexAllWithProgress(const core::Context& ctx, const ProgressFunc& progress,
                                                       RunFiles* run_files, FileObserver* observer) {
  const auto started = Clock::now();
  IndexStats stats;
  const size_t threads = threads_ != 0 ? threads_ : DefaultIndexThreads();

  // The scan reads and hashes every file but keeps no content: the files
  // that need it are read again, a window at a time, below.
  auto scanned = scanner_.Scan(Scanner::Options{threads, /*keep_content=*/false});
  if (!scanned.ok()) return core::Wrap("failed to scan files", scanned.error());
  stats.scan_time = Since(started);
  std::vector<FileInfo>& files = scanned->files;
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
  const size_t total = files.size();

  // One file's way through the run. Decided and applied on this thread;
  // its work (reading the content again, chunking and embedding, the
  // observer's) on any.
  struct Job {
    FileOutcome outcome = FileOutcome::kUnchanged;
    bool embed = false;
    bool had_doc = false;
    bool wants = false;
    size_t ticket = 0;  // its turn to embed
    Prepared prepared;
    std::unique_ptr<FileObserver::Work> work;
  };
  std::vector<Job> jobs(total);
  std::atomic<int64_t> reread_ns{0}, embed_ns{0}, extract_ns{0};
  Gate embed_gate(embedder_->ConcurrentCalls());

  auto work = [&](size_t i) {
    Job& job = jobs[i];
    FileInfo& file = files[i];
    // The work runs even once the context is cancelled: the file being
    // applied then completes (or its embedding reports the cancellation).
    auto t = Clock::now();
    core::Error read = scanner_.Reread(&file, scanned->via_link[i]);
    reread_ns += Since(t).count();
    if (!read.ok()) {
      // Gone or changed past use since the scan: a file to index is then
      // missing from the index, one that only wanted the observer keeps
      // what it had.
      if (job.embed) {
        job.prepared.error = core::Wrap("failed to read file", read);
        embed_gate.Pass(job.ticket);
      }
      return;
    }
    if (job.embed) {
      t = Clock::now();
      embed_gate.Enter(job.ticket);
      job.prepared = PrepareFile(ctx, file);
      embed_gate.Leave();
      embed_ns += Since(t).count();
    }
    if (job.wants) {
      t = Clock::now();
      job.work = observer->Prepare(ctx, file);
      extract_ns += Since(t).count();
    }
    std::string().swap(file.content);
  };

  // The window of files worked on ahead of the one being applied bounds
  // the memory held by prepared chunks.
  const size_t window = std::max<size_t>(16, 4 * threads);
  // Files to work on are published in scan order into `order`; each
  // worker claims the next place and waits until it is published. No lock
  // is shared between this thread and the workers: a run of many small
  // files hands out tens of thousands of them.
  constexpr size_t kClosed = size_t{1} << 63;
  std::vector<size_t> order(total);
  std::atomic<size_t> published{0};  // places published, | kClosed once the run ends
  std::atomic<size_t> claimed{0};
  std::vector<std::atomic<bool>> done(total);
  std::vector<std::thread> pool;
  auto worker = [&] {
    for (;;) {
      const size_t k = claimed.fetch_add(1);
      size_t p = published.load(std::memory_order_acquire);
      while ((p & kClosed) == 0 && k >= p) {
        published.wait(p);
        p = published.load(std::memory_order_acquire);
      }
      if (p & kClosed) return;  // a run that ends leaves the rest undone
      const size_t i = order[k];
      work(i);
      done[i].store(true, std::memory_order_release);
      done[i].notify_one();
    }
  };
  struct Joiner {
    std::atomic<size_t>& published;
    Gate& gate;
    std::vector<std::thread>& pool;
    ~Joiner() {
      published.fetch_or(kClosed);
      published.notify_all();
      gate.Open();
      for (std::thread& t : pool) t.join();
    }
  } joiner{published, embed_gate, pool};
  if (threads > 1) {
    try {
      for (size_t t = 0; t < threads; t++) pool.emplace_back(worker);
    } catch (const std::system_error&) {
      // As many as could be started; with none, this thread does the work.
    }
  }

  // Decides what file i needs; false when the store failed (the run ends
  // there, once the files before it are applied).
  core::Error decide_error;
  size_t tickets = 0;
  auto decide = [&](size_t i) -> bool {
    Job& job = jobs[i];
    const FileInfo& file = files[i];
    // The status change time counts too: a file put back from a backup
    // keeps its old modification time. File times have whole seconds only,
    // so one of the last run's own second may have been written after that
    // run read it: only an earlier second vouches for it, the others are
    // compared by content below. The shortcut only vouches for files the
    // store holds: an index file deleted, lost to a failed write or cut
    // short by a crash must not leave the older files out for good.
    if (time_shortcut && std::max(file.mod_time, file.change_time) < vouch_before &&
        to_remove.count(file.path) > 0) {
      job.outcome = FileOutcome::kSkipped;
    } else {
      auto doc = store_->GetDocument(ctx, file.path);
      if (!doc.ok()) {
        decide_error = core::Wrap(core::Sprintf("failed to get document %s", file.path.c_str()), doc.error());
        return false;
      }
      job.had_doc = doc->has_value();
      if (!reindex_all_ && doc->has_value() && (*doc)->hash == file.hash) {
        job.outcome = FileOutcome::kUnchanged;
      } else {
        job.outcome = FileOutcome::kIndexed;
        job.embed = true;
        job.ticket = tickets++;
      }
    }
    job.wants = observer != nullptr && observer->Wants(file);
    if (!job.embed && !job.wants) {
      done[i].store(true, std::memory_order_relaxed);
    } else if (pool.empty()) {
      work(i);
      done[i].store(true, std::memory_order_relaxed);
    } else {
      const size_t k = published.load(std::memory_order_relaxed);
      order[k] = i;
      published.store(k + 1, std::memory_order_release);
      published.notify_one();
    }
    return true;
  };

  size_t decided = 0;
  size_t failed_at = SIZE_MAX;

  for (size_t i = 0; i < total; i++) {
    while (decided < total && decided < i + window && failed_at == SIZE_MAX) {
      if (!decide(decided)) failed_at = decided;
      decided++;
    }
    // The file is the workers' until its work is done.
    if (i != failed_at) done[i].wait(false, std::memory_order_acquire);
    if (ctx.Done()) return ctx.Err();
    FileInfo& file = files[i];
    if (progress) progress(static_cast<int64_t>(i) + 1, static_cast<int64_t>(total), file.path);
    if (i == failed_at) return decide_error;
    Job& job = jobs[i];

    FileOutcome outcome = job.outcome;
    if (outcome == FileOutcome::kSkipped) {
      stats.files_skipped++;
      to_remove.erase(file.path);
    } else if (outcome == FileOutcome::kUnchanged) {
      to_remove.erase(file.path);
    } else {
      auto count = ApplyFile(ctx, file.path, std::move(job.prepared));
      if (!count.ok()) {
        stats.files_failed++;
        outcome = FileOutcome::kFailed;
        core::log::Printf("Failed to index %s: %s", file.path.c_str(), count.error().message().c_str());
      } else {
        stats.chunks_created += *count;
        to_remove.erase(file.path);
        // A blank file counts as indexed, but one that had no document
        // before has left the store as it was. The store holds nothing for
        // it to vouch for it, so it is read again every run; one that the
        // last run already saw is counted as skipped, as a file with
        // content of that age is, and a run with no change reports none.
        if (*count == 0 && !job.had_doc) {
          outcome = FileOutcome::kUnchanged;
          if (time_shortcut && std::max(file.mod_time, file.change_time) < vouch_before) {
            stats.files_skipped++;
          } else {
            stats.files_indexed++;
          }
        } else {
          stats.files_indexed++;
        }
      }
    }
    outcomes[i] = outcome;
    job.prepared = Prepared();
    if (observer != nullptr) observer->Apply(file, outcome, std::move(job.work));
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

  const int64_t spread = static_cast<int64_t>(std::max<size_t>(pool.size(), 1));
  stats.scan_time += std::chrono::nanoseconds(reread_ns.load() / spread);
  stats.embed_time = std::chrono::nanoseconds(embed_ns.load() / spread);
  stats.extract_time = std::chrono::nanoseconds(extract_ns.load() / spread);
  stats.duration = Since(started);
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

Indexer::Prepared Indexer::PrepareFile(const core::Context& ctx, const FileInfo& file) const {
  Prepared out;
  std::vector<ChunkInfo> chunks = chunker_.ChunkWithContext(file.path, file.content);
  if (chunks.empty()) {
    out.blank = true;
    return out;
  }

  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (ChunkInfo& c : chunks) texts.push_back(std::move(c.content));
  auto vectors = embedder_->EmbedBatch(ctx, texts);
  if (!vectors.ok()) {
    out.error = core::Wrap("failed to embed chunks", vectors.error());
    return out;
  }
  if (vectors->size() != texts.size()) {
    out.error = core::Wrap("failed to embed chunks", core::Error::Format("embedder returned %zu vectors for %zu texts",
                                                                         vectors->size(), texts.size()));
    return out;
  }

  const core::Time now = core::Time::Now();
  out.records.reserve(chunks.size());
  out.doc.path = file.path;
  out.doc.hash = file.hash;
  out.doc.mod_time = core::Time::FromUnix(file.mod_time);
  out.doc.chunk_ids.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); i++) {
    ChunkInfo& c = chunks[i];
    store::Chunk r;
    r.id = std::move(c.id);
    r.file_path = std::move(c.file_path);
    r.start_line = c.start_line;
    r.end_line = c.end_line;
    // The one copy of the text: embedded, then kept by the store.
    r.content = std::move(texts[i]);
    r.vector = std::move((*vectors)[i]);
    r.hash = std::move(c.hash);
    r.updated_at = now;
    out.doc.chunk_ids.push_back(r.id);
    out.records.push_back(std::move(r));
  }
  return out;
}

core::Result<int64_t> Indexer::ApplyFile(const core::Context& ctx, const std::string& path, Prepared&& prepared) {
  core::Error err = store_->DeleteByFile(ctx, path);
  if (!err.ok()) return core::Wrap("failed to delete existing chunks", err);
  if (prepared.blank) {
    // Nothing to embed and no document to save; a document from when the
    // file had content would list chunks that no longer exist.
    err = store_->DeleteDocument(ctx, path);
    if (!err.ok()) return core::Wrap("failed to delete document", err);
    return int64_t{0};
  }
  if (!prepared.error.ok()) return DropDocument(ctx, path, std::move(prepared.error));
  const auto count = static_cast<int64_t>(prepared.records.size());
  err = store_->SaveOwnedChunks(ctx, std::move(prepared.records));
  if (!err.ok()) return DropDocument(ctx, path, core::Wrap("failed to save chunks", err));
  err = store_->SaveDocument(ctx, prepared.doc);
  if (!err.ok()) return core::Wrap("failed to save document", err);
  return count;
}

core::Result<int64_t> Indexer::IndexFile(const core::Context& ctx, const FileInfo& file) {
  return ApplyFile(ctx, file.path, PrepareFile(ctx, file));
}

core::Error Indexer::RemoveFile(const core::Context& ctx, const std::string& path) {
  core::Error err = store_->DeleteByFile(ctx, path);
  if (!err.ok()) return core::Wrap("failed to delete chunks", err);
  err = store_->DeleteDocument(ctx, path);
  if (!err.ok()) return core::Wrap("failed to delete document", err);
  return {};
}

}  // namespace quorix::indexer
