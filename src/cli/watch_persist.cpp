// Keeping the symbol index in step with the vector index, and writing
// whichever index file changed. The symbols of a file always come from the
// very contents the indexer read, so that the two indexes describe the same
// version of every file; each index file is written only when it differs
// from what was last loaded or written.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "cli/cli.h"
#include "cli/watch_session.h"
#include "cli/watch_session_internal.h"
#include "cli/watch_symbols.h"
#include "core/log.h"
#include "store/gob/gob_store.h"

namespace quorix::cli::session {

using core::Error;
namespace log = core::log;

namespace {

// Extracts the symbols of the files at `paths`, read afresh, and saves
// them in the given order. Extraction is pure, so it runs on all cores, a
// window of files at a time; the results are saved one by one in order,
// exactly as a single thread would. Only for the rare full extraction
// after a full run (the run itself extracts what it reads, see
// SymbolObserver).
int64_t extractSymbols(Session& s, const std::vector<std::string>& paths, const core::Context& ctx) {
  int64_t total = 0;
  const size_t workers = std::max<size_t>(1, indexer::DefaultIndexThreads());
  const size_t window = 64 * workers;
  for (size_t begin = 0; begin < paths.size() && !ctx.Done(); begin += window) {
    size_t end = std::min(paths.size(), begin + window);
    struct Item {
      std::optional<indexer::FileInfo> file;
      std::optional<core::Result<trace::Extraction>> result;
    };
    std::vector<Item> items(end - begin);
    std::atomic<size_t> next{begin};
    auto work = [&] {
      for (size_t i = next++; i < end; i = next++) {
        Item& item = items[i - begin];
        auto read = s.scanner->ScanFile(paths[i]);
        if (!read.ok() || !read->has_value()) continue;  // gone since the run: the next event or run sees to it
        item.file = std::move(**read);
        item.result.emplace(s.extractor->ExtractAll(ctx, item.file->path, item.file->content));
        std::string().swap(item.file->content);
      }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < workers && t < end - begin; t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (Item& item : items) {
      if (!item.result) continue;
      int64_t n = saveExtraction(s, *item.file, *item.result, true);
      if (n > 0) total += n;
    }
  }
  return total;
}

// Writes one index file if it changed since it was loaded or last written:
// `*dirty` is cleared, and set again when the write fails (logged with
// `failure`, a format taking the error, unless null). False on failure.
template <typename Write>
bool persistIfDirty(bool* dirty, const char* failure, const Write& write) {
  if (!*dirty) return true;
  *dirty = false;
  if (Error err = write(); !err.ok()) {
    *dirty = true;
    if (failure != nullptr) log::Printf(failure, err.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

// Makes the symbol index usable: waits for the loader, or loads it here.
// An index that failed to load, or that another process replaced after its
// stamp was read, is not the one the trusted sums describe: then nothing
// is trusted any more and `symbols_stale` asks the caller to compare every
// file again.
void ensureSymbolsLoaded(Session& s) {
  if (s.symbols_loaded) return;
  if (s.symbol_loader.joinable()) {
    s.symbol_loader.join();
  } else {
    s.symbol_load = s.symbols->Load(s.ctx);
  }
  s.symbols_loaded = true;
  core::Time loaded;
  if (!s.symbol_load.ok()) {
    log::Printf("Warning: failed to load symbol index: %s", s.symbol_load.message().c_str());
  } else if (auto stats = s.symbols->GetStats(s.ctx); stats.ok()) {
    loaded = stats->last_updated;
  }
  if (s.sums_trusted && loaded.UnixNano() != s.trusted_stamp.UnixNano()) {
    s.symbol_sums.clear();
    s.sums_trusted = false;
    s.symbols_stale = true;
  }
}

// Takes the sums written for the symbols.gob on disk, if they match it.
void trustSums(Session& s) {
  core::Time stamp = s.symbol_stamp.valid() ? s.symbol_stamp.get() : core::Time();
  if (auto sums = LoadTrustedSymbolSums(SymbolSumsPath(s.root), stamp, Version())) {
    s.symbol_sums = std::move(*sums);
    s.sums_trusted = true;
    s.trusted_stamp = stamp;
  }
}

// Saves the symbols of one extracted file; returns the symbol count, or -1
// when nothing was saved (an initial-scan save failure still counts the
// symbols, as the report is of what was extracted).
int64_t saveExtraction(Session& s, const indexer::FileInfo& file, const core::Result<trace::Extraction>& ex,
                       bool initial) {
  const std::string& path = file.path;
  ensureSymbolsLoaded(s);
  // Until the save succeeds the entry vouches for nothing; it is kept, so
  // that the sums still name every file the index may hold symbols of.
  s.symbol_sums[path].clear();
  if (!ex.ok()) {
    log::Printf(initial ? "Warning: failed to extract symbols from %s: %s" : "Failed to extract symbols from %s: %s",
                path.c_str(), ex.error().message().c_str());
    return -1;
  }
  s.symbols_dirty = true;
  Error err = s.symbols->SaveFile(s.ctx, path, ex->symbols, ex->references);
  if (!err.ok()) {
    log::Printf(initial ? "Warning: failed to save symbols for %s: %s" : "Failed to save symbols for %s: %s",
                path.c_str(), err.message().c_str());
    return initial ? static_cast<int64_t>(ex->symbols.size()) : -1;
  }
  s.symbol_sums[path] = file.hash;
  return static_cast<int64_t>(ex->symbols.size());
}

// Forgets the symbols of a file that is gone.
Error deleteSymbols(Session& s, const std::string& path) {
  ensureSymbolsLoaded(s);
  s.symbol_sums.erase(path);
  s.symbols_dirty = true;
  return s.symbols->DeleteFile(s.ctx, path);
}

// The symbol index, and after it the sums that say which content its
// symbols are of.
bool persistSymbols(Session& s, const char* failure) {
  const bool writes = s.symbols_dirty;
  if (!persistIfDirty(&s.symbols_dirty, failure, [&] { return s.symbols->Persist(s.ctx); })) return false;
  if (!writes) return true;
  // Tied to the file just written by its stamp; a failure here only costs
  // the next start a full extraction.
  auto stats = s.symbols->GetStats(s.ctx);
  if (stats.ok()) {
    if (Error err = SaveSymbolSums(SymbolSumsPath(s.root), {stats->last_updated, Version(), s.symbol_sums}); !err.ok()) {
      if (failure != nullptr) log::Printf("Warning: failed to save symbol checksums: %s", err.message().c_str());
    }
  }
  return true;
}

bool persistVectors(Session& s, const char* failure) {
  if (!persistIfDirty(&s.vectors_dirty, failure, [&] { return s.store->Persist(s.ctx); })) return false;
  if (s.model_record_due) {
    if (Error err = store::WriteVectorModel(store::VectorModelPath(s.root), s.model); err.ok()) {
      s.model_record_due = false;
    } else if (failure != nullptr) {
      // Only costs the next start another full run.
      log::Printf("Warning: failed to record the embedding model: %s", err.message().c_str());
    }
  }
  return true;
}

// Both index files, whichever changed. They are independent and written
// side by side: a write of both (an agent's edit followed by `quorix index`
// on a large project) waits for the slower one only.
bool persistBoth(Session& s, const char* vectors_failure, const char* symbols_failure) {
  bool vectors_ok = true;
  std::thread vectors([&] { vectors_ok = persistVectors(s, vectors_failure); });
  const bool symbols_ok = persistSymbols(s, symbols_failure);
  vectors.join();
  return vectors_ok && symbols_ok;
}

// Whether a full run may have changed the store: a run that failed or was
// interrupted may have indexed files before it stopped. (A blank file
// counts as indexed without changing anything, see FileOutcome.)
bool changedTheStore(const core::Result<indexer::IndexStats>& run, const indexer::RunFiles& files) {
  if (!run.ok() || run->files_removed > 0) return true;
  return std::any_of(files.outcomes.begin(), files.outcomes.end(), [](indexer::FileOutcome o) {
    return o == indexer::FileOutcome::kIndexed || o == indexer::FileOutcome::kFailed;
  });
}

bool SymbolObserver::Wants(const indexer::FileInfo& file) {
  if (!isTracedLanguage(file.path, s_.traced)) return false;
  auto known = s_.symbol_sums.find(file.path);
  return known == s_.symbol_sums.end() || known->second != file.hash;
}

namespace {
struct Extracted final : indexer::FileObserver::Work {
  explicit Extracted(core::Result<trace::Extraction> r) : result(std::move(r)) {}
  core::Result<trace::Extraction> result;
};

// About what one file's extraction holds in memory.
size_t pendingBytes(const trace::Extraction& ex) {
  size_t n = 0;
  for (const trace::Symbol& s : ex.symbols) n += sizeof s + s.signature.size() + s.name.size();
  for (const trace::Reference& r : ex.references) n += sizeof r + r.context.size() + r.symbol_name.size();
  return n;
}
}  // namespace

std::unique_ptr<indexer::FileObserver::Work> SymbolObserver::Prepare(const core::Context& ctx,
                                                                     const indexer::FileInfo& file) {
  return std::make_unique<Extracted>(s_.extractor->ExtractAll(ctx, file.path, file.content));
}

void SymbolObserver::Apply(const indexer::FileInfo& file, indexer::FileOutcome,
                           std::unique_ptr<indexer::FileObserver::Work> work) {
  if (!work) return;
  core::Result<trace::Extraction>& ex = static_cast<Extracted&>(*work).result;
  const std::string& path = file.path;
  ensureSymbolsLoaded(s_);
  if (!ex.ok()) {
    // Until a save succeeds the entry vouches for nothing; it is kept, so
    // that the sums still name every file the index may hold symbols of.
    s_.symbol_sums[path].clear();
    log::Printf(initial_ ? "Warning: failed to extract symbols from %s: %s" : "Failed to extract symbols from %s: %s",
                path.c_str(), ex.error().message().c_str());
    return;
  }
  s_.symbols_dirty = true;
  // Vouched for now; a save that fails is taken back by Finish.
  s_.symbol_sums[path] = file.hash;
  extracted_ += static_cast<int64_t>(ex->symbols.size());
  if (indexer::DefaultIndexThreads() <= 1) {
    // One core: a thread of its own would only take turns with this one.
    Error err = s_.symbols->SaveFile(s_.ctx, path, ex->symbols, ex->references);
    if (!err.ok()) {
      std::lock_guard l(mu_);
      failed_.emplace_back(path, std::move(err));
    }
    return;
  }
  std::unique_lock l(mu_);
  if (!saver_.joinable()) saver_ = std::thread([this] { SaveLoop(); });
  // A saver that falls behind holds the run back rather than the memory:
  // a few files' worth queued keeps it busy, more only adds to the peak.
  const size_t bytes = pendingBytes(*ex);
  cv_.wait(l, [&] { return pending_.empty() || pending_bytes_ + bytes <= kMaxPendingBytes; });
  pending_bytes_ += bytes;
  pending_.push_back(Pending{path, std::move(*ex), bytes});
  cv_.notify_all();
}

void SymbolObserver::SaveLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return finishing_ || !pending_.empty(); });
    if (pending_.empty()) return;
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    l.unlock();
    Error err = s_.symbols->SaveFile(s_.ctx, p.path, p.extraction.symbols, p.extraction.references);
    std::string path = std::move(p.path);
    const size_t bytes = p.bytes;
    p = Pending();  // freed outside the lock
    l.lock();
    // Counted until freed: the queue's bound is on memory.
    pending_bytes_ -= bytes;
    cv_.notify_all();
    if (!err.ok()) failed_.emplace_back(std::move(path), std::move(err));
  }
}

void SymbolObserver::Finish() {
  {
    std::lock_guard l(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
  if (saver_.joinable()) saver_.join();
  for (auto& [path, err] : failed_) {
    s_.symbol_sums[path].clear();
    log::Printf(initial_ ? "Warning: failed to save symbols for %s: %s" : "Failed to save symbols for %s: %s",
                path.c_str(), err.message().c_str());
  }
  failed_.clear();
  finishing_ = false;
}

// Completes the symbol index after a full run whose files went through a
// SymbolObserver: files the run did not list lose their symbols, and when
// the index loaded during the run turned out not to be the one the sums
// were trusted for, every file whose symbols are not known to be of its
// content is extracted again. Returns the number of symbols extracted here.
int64_t finishSymbols(Session& s, const indexer::RunFiles& run, const core::Context& ctx) {
  std::set<std::string> present;
  for (const auto& f : run.files) present.insert(f.path);
  int64_t extracted = 0;
  if (s.symbols_stale) {
    // Trusted for another index than the one loaded: the files the run
    // judged by those sums are compared again.
    s.symbols_stale = false;
    std::vector<std::string> changed;
    for (const auto& f : run.files) {
      if (!isTracedLanguage(f.path, s.traced)) continue;
      auto known = s.symbol_sums.find(f.path);
      if (known == s.symbol_sums.end() || known->second != f.hash) changed.push_back(f.path);
    }
    extracted += extractSymbols(s, changed, ctx);
  }
  // Files deleted while no session ran (or whose events were lost) would
  // otherwise keep their symbols for ever. Trusted sums name every file
  // the index holds symbols of; without them the index itself is asked.
  std::vector<std::string> held;
  if (s.sums_trusted) {
    for (const auto& [path, sum] : s.symbol_sums) held.push_back(path);
  } else {
    ensureSymbolsLoaded(s);
    held = s.symbols->IndexedFiles();
  }
  std::vector<std::string> gone;
  for (const auto& path : held) {
    if (present.count(path) == 0) gone.push_back(path);
  }
  if (gone.empty() || ctx.Done()) return extracted;
  ensureSymbolsLoaded(s);
  if (s.symbols_stale) return extracted + finishSymbols(s, run, ctx);
  for (const auto& path : gone) {
    Error err = deleteSymbols(s, path);
    if (!err.ok()) log::Printf("Warning: failed to remove symbols for %s: %s", path.c_str(), err.message().c_str());
  }
  return extracted;
}

namespace {

// Waits (a few seconds at most) until `path` has not been written for a
// second, so that a copy still under way is not taken for the whole file.
void waitUntilSettled(const std::string& path) {
  for (int i = 0; i < 25; i++) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                           (static_cast<int64_t>(now.tv_nsec) - st.st_mtim.tv_nsec);
    if (age_ns >= 1'000'000'000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

// index.gob rewritten in place while the watcher runs (a backup copied over
// it): the chunk texts the store still read from it are gone, and every
// write would fail for as long as the watcher runs. The file is loaded
// again and every file compared with it, by content, as after lost events;
// only what differs is indexed again. A file that cannot be loaded (not an
// index, cut short) is replaced: every file is indexed again. True when
// the store was reloaded. (symbols.gob needs nothing of the kind: the
// watcher holds the whole symbol index in memory and its next write, made
// through a rename, replaces whatever lies at the path.)
bool recoverReplacedIndex(Session& s) {
  auto* gob = dynamic_cast<store::GOBStore*>(s.store.get());
  if (gob == nullptr || !s.watcher || !gob->LoadedFileChanged()) return false;
  const std::string& path = gob->index_path();
  log::Printf("%s was rewritten while the watcher ran: loading it again and comparing every file with it",
              path.c_str());
  waitUntilSettled(path);
  if (Error err = gob->Load(s.ctx); !err.ok() || gob->LoadedFileChanged()) {
    log::Printf("The rewritten %s cannot be used (%s): indexing every file again", path.c_str(),
                err.ok() ? "it is still changing" : err.message().c_str());
    gob->Clear();
  }
  // What the store held before the reload is not in the file: written
  // whatever the comparison finds.
  s.vectors_dirty = true;
  rescan(s, *s.watcher);
  return true;
}

// Writes whichever index files changed; once both are on disk, a
// configuration save the loop has been holding back is made.
void persistIndexes(Session& s, bool shutdown) {
  recoverReplacedIndex(s);
  if (!s.vectors_dirty && !s.symbols_dirty) return;
  auto started = Clock::now();
  const char* vectors_failure =
      shutdown ? "Warning: failed to persist index on shutdown: %s" : "Warning: failed to persist index: %s";
  const char* symbols_failure = shutdown ? "Warning: failed to persist symbol index on shutdown: %s"
                                         : "Warning: failed to persist symbol index: %s";
  bool ok = persistBoth(s, vectors_failure, symbols_failure);
  // Rewritten between the check above and the write.
  if (!ok && recoverReplacedIndex(s)) ok = persistBoth(s, vectors_failure, symbols_failure);
  s.last_persist_end = Clock::now();
  s.previous_persist_cost = s.last_persist_cost;
  s.last_persist_cost = s.last_persist_end - started;
  if (!ok) s.retry_after = s.last_persist_end + kPersistRetryInterval;
  if (!ok || !s.config_save_pending) return;
  s.config_save_pending = false;
  if (Error err = saveLastIndexTime(s.root, s.index_time); !err.ok()) {
    log::Printf("Warning: failed to save config: %s", err.message().c_str());
  }
  s.last_save = core::Time::Now();
}

}  // namespace quorix::cli::session
