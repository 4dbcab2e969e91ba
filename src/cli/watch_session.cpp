#include "cli/watch_session.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <unordered_map>
#include <thread>

#include "cli/cli.h"
#include "cli/release.h"
#include "cli/tui.h"
#include "cli/watch_symbols.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "daemon/daemon.h"
#include "daemon/project_lock.h"
#include "embedder/factory.h"
#include "indexer/chunker.h"
#include "indexer/gitignore.h"
#include "store/factory.h"
#include "store/vector_model.h"

namespace quorix::cli {

using core::Error;
using Clock = std::chrono::steady_clock;
namespace log = core::log;

void sessionChunking(const config::ChunkingConfig& in, int64_t* size, int64_t* overlap) {
  *size = in.size < 1 ? 512 : in.size;
  *overlap = in.overlap < 0 ? 50 : in.overlap;
  if (*overlap >= *size) *overlap = *size / 10;
}

std::vector<std::string> tracedExtensions(const config::Config& cfg) {
  if (!cfg.trace.enabled_languages.empty()) return cfg.trace.enabled_languages;
  return {".go", ".js", ".ts", ".jsx", ".tsx", ".py", ".php", ".java", ".cs"};
}

bool isTracedLanguage(const std::string& path, const std::vector<std::string>& extensions) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
  std::string ext = core::ToLowerASCII(path.substr(dot));
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

std::string progressLine(int64_t current, int64_t total, const std::string& path) {
  if (total == 0) return "";
  int filled = static_cast<int>(20.0 * static_cast<double>(current) / static_cast<double>(total));
  filled = std::clamp(filled, 0, 20);
  std::string bar;
  for (int i = 0; i < filled; i++) bar += "\xE2\x96\x88";
  for (int i = filled; i < 20; i++) bar += "\xE2\x96\x91";
  std::string shown = path.size() > 35 ? "..." + path.substr(path.size() - 32) : path;
  double pct = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return core::Sprintf("\rIndexing [%s] %3.0f%% (%lld/%lld) %s", bar.c_str(), pct, static_cast<long long>(current),
                       static_cast<long long>(total), shown.c_str());
}

bool configSaveDue(const core::Time& last_save, const core::Time& now) {
  constexpr int64_t kConfigSaveIntervalNs = 30'000'000'000LL;
  return last_save.IsZero() || now.UnixNano() - last_save.UnixNano() >= kConfigSaveIntervalNs;
}

Error saveLastIndexTime(const std::string& root, const core::Time& when) {
  auto cfg = config::Load(root);
  if (!cfg.ok()) return cfg.error();
  cfg->watch.last_index_time = when;
  return config::Save(*cfg, root);
}

namespace {

// Interrupt and terminate arrive here instead of ending the process: they
// are blocked in every thread and read from a signalfd by one thread, which
// cancels the current phase's context and wakes the event loop.
class SignalCatcher {
 public:
  SignalCatcher() {
    sigemptyset(&mask_);
    sigaddset(&mask_, SIGINT);
    sigaddset(&mask_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask_, &old_mask_);
    sfd_ = signalfd(-1, &mask_, SFD_CLOEXEC);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }

  ~SignalCatcher() {
    if (stop_[1] >= 0) {
      char b = 1;
      (void)!write(stop_[1], &b, 1);
    }
    thread_.join();
    for (int fd : {sfd_, wake_[0], wake_[1], stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // Context cancelled by the next signal (and by every later one).
  void Watch(const core::Context& ctx) {
    std::lock_guard<std::mutex> l(mu_);
    watched_.push_back(ctx);
    if (got_) ctx.Cancel();
  }

  bool Received() const { return got_.load(); }
  // Readable once a signal has arrived.
  int fd() const { return wake_[0]; }

 private:
  void Run() {
    while (true) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        if (read(sfd_, &info, sizeof info) != sizeof info) continue;
        got_ = true;
        {
          std::lock_guard<std::mutex> l(mu_);
          for (const auto& c : watched_) c.Cancel();
        }
        char b = 1;
        (void)!write(wake_[1], &b, 1);
      }
    }
  }

  sigset_t mask_, old_mask_;
  int sfd_ = -1;
  int wake_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::atomic<bool> got_{false};
  std::mutex mu_;
  std::vector<core::Context> watched_;  // guarded by mu_
  std::thread thread_;
};

// Clean-up steps run in reverse order of registration on every way out.
class Cleanup {
 public:
  ~Cleanup() { Run(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Where the session's announcements go.
enum class Output {
  kStdout,  // the foreground watcher
  kLog,     // the background watcher
  kQuiet,   // a one-shot index run, which prints its own summary
};

// What the session is started for.
enum class Purpose { kWatch, kIndexOnce };

struct Session {
  Purpose purpose = Purpose::kWatch;
  Output output = Output::kStdout;
  bool progress = false;  // the progress line during the initial scan
  core::Context ctx;
  std::string root;
  config::Config cfg;
  SignalCatcher* signals = nullptr;
  std::vector<std::string> traced;
  core::Time last_save;  // zero until the loop first saves the configuration
  core::Time index_time;  // what the loop records as watch.last_index_time
  // The loop's configuration save waits for both index files to be written:
  // a recorded index time with an index file that never reached the disk
  // would make the next start skip files it does not have.
  bool config_save_pending = false;
  int64_t symbols_extracted = 0;   // by the initial scan
  indexer::IndexStats scan_stats;  // of the initial scan
  bool watcher_running = false;    // an index run found a watcher holding the project
  bool stopped = false;            // a signal ended the start-up

  // Each index file is written only when it differs from what was last
  // loaded or written.
  bool vectors_dirty = false;
  bool symbols_dirty = false;
  // The model this configuration embeds with, and whether the store's
  // record of its vectors' model (store/vector_model.h) must be written:
  // `model_unrecorded` from the start when the record is missing or names
  // another model, `model_record_due` once a complete scan has left only
  // this model's vectors in the store. Written after the vectors are.
  store::VectorModel model;
  bool model_unrecorded = false;
  bool model_record_due = false;
  // Per file, the content hash the symbol index holds the symbols of (see
  // watch_symbols.h); a file without an entry is extracted at the next scan.
  std::unordered_map<std::string, std::string> symbol_sums;
  // When the last change to an index was made, and what the last write of
  // the index files cost: the loop writes them once changes have been quiet
  // for a moment, but never more often than a few times the cost of a
  // write, so that a stream of edits cannot keep the disk busy.
  Clock::time_point last_change;
  Clock::time_point last_persist_end;
  Clock::duration last_persist_cost{0};
  Clock::time_point retry_after;  // a failed write (a full disk) is tried again by the tick, not at once

  // Declared in the order of their construction; `cleanup` comes last so
  // that its steps run first, while everything they touch is alive, and the
  // project lock is released only after the last write.
  std::unique_ptr<daemon::ProjectLock> lock;
  std::unique_ptr<embedder::Embedder> embedder;
  std::unique_ptr<store::VectorStore> store;
  std::shared_ptr<const indexer::IgnoreMatcher> ignore;
  std::optional<indexer::Scanner> scanner;
  std::optional<indexer::Indexer> indexer;
  std::unique_ptr<trace::GOBSymbolStore> symbols;
  // symbols.gob is loaded only when needed, as it is the larger file: its
  // stamp is read first, cheaply, to decide which sums may be trusted, and
  // the index itself loads on a thread of its own in a watcher (which needs
  // it for later events) or, in a one-shot run, only once a file's symbols
  // must change. See ensureSymbolsLoaded.
  std::future<core::Time> symbol_stamp;
  core::Time trusted_stamp;  // of the symbols.gob the trusted sums describe
  bool sums_trusted = false;
  std::thread symbol_loader;
  std::atomic<bool> symbol_load_done{false};
  Error symbol_load;  // the loader's result
  bool symbols_loaded = false;
  bool symbols_stale = false;  // the loaded index was not the one the sums were trusted for
  std::optional<trace::RegexExtractor> extractor;
  std::unique_ptr<watcher::Watcher> watcher;
  Cleanup cleanup;

  // Foreground: a line on standard output; background: the logger, without
  // the leading blank line.
  void Say(const std::string& text) const {
    if (output == Output::kLog) {
      std::string t = text;
      while (!t.empty() && t.front() == '\n') t.erase(0, 1);
      log::Print(t);
    } else if (output == Output::kStdout) {
      tui::PrintText(text + "\n");
    }
  }
};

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

// Extracts the symbols of `files` and saves them in the given order.
// Extraction is pure and dominates the start-up of a large project, so it
// runs on all cores, a window of files at a time; the results are saved one
// by one in order, exactly as a single thread would.
int64_t extractSymbols(Session& s, const std::vector<const indexer::FileInfo*>& files, const core::Context& ctx) {
  int64_t total = 0;
  const size_t workers = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  const size_t window = 64 * workers;
  for (size_t begin = 0; begin < files.size() && !ctx.Done(); begin += window) {
    size_t end = std::min(files.size(), begin + window);
    std::vector<std::optional<core::Result<trace::Extraction>>> results(end - begin);
    std::atomic<size_t> next{begin};
    auto work = [&] {
      for (size_t i = next++; i < end; i = next++) {
        results[i - begin].emplace(s.extractor->ExtractAll(s.ctx, files[i]->path, files[i]->content));
      }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < workers && t < end - begin; t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (size_t i = begin; i < end; i++) {
      int64_t n = saveExtraction(s, *files[i], *results[i - begin], true);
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

// The length of a vector the store holds; none when it holds none or
// cannot say (the scan reports a store that fails).
std::optional<size_t> storedVectorLength(Session& s) {
  auto docs = s.store->ListDocuments(s.ctx);
  if (!docs.ok() || docs->empty()) return std::nullopt;
  auto chunks = s.store->GetChunksForFile(s.ctx, docs->front());
  if (!chunks.ok() || chunks->empty()) return std::nullopt;
  return chunks->front().vector.size();
}

// Vectors of another model are noise to this one's queries, and the
// indexer's shortcuts would keep them for every unchanged file: when the
// record names another model, every file is indexed again. An index from
// before the record has only its vectors' length to go by.
void checkVectorModel(Session& s) {
  s.model = store::VectorModelOf(s.cfg.embedder);
  std::optional<store::VectorModel> recorded = store::ReadVectorModel(store::VectorModelPath(s.root));
  if (recorded && *recorded == s.model) return;
  s.model_unrecorded = true;
  std::string held;
  if (recorded) {
    held = recorded->Describe();
  } else {
    std::optional<size_t> length = storedVectorLength(s);
    if (!length || static_cast<int64_t>(*length) == s.model.dimensions) return;
    held = core::Sprintf("%zu-dimensional vectors", *length);
  }
  log::Printf("The index holds vectors of %s, but the configuration names %s: indexing every file again",
              held.c_str(), s.model.Describe().c_str());
  s.indexer->SetReindexAll(true);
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

// Brings the symbol index in step with a full run of the indexer: the
// symbols come from the very contents the indexer read, so that the two
// indexes describe the same version of every file; files whose symbols are
// known to be of their current content are left as they are, and files the
// run did not list lose theirs. Returns the number of symbols extracted.
int64_t updateSymbols(Session& s, const indexer::RunFiles& run, const core::Context& ctx) {
  std::set<std::string> present;
  std::vector<const indexer::FileInfo*> changed;
  for (const auto& f : run.files) {
    present.insert(f.path);
    if (!isTracedLanguage(f.path, s.traced)) continue;
    auto known = s.symbol_sums.find(f.path);
    if (known == s.symbol_sums.end() || known->second != f.hash) changed.push_back(&f);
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
  if (changed.empty() && gone.empty()) return 0;
  ensureSymbolsLoaded(s);
  if (s.symbols_stale) {
    // Trusted for another index than the one loaded: compare everything.
    s.symbols_stale = false;
    return updateSymbols(s, run, ctx);
  }
  int64_t extracted = extractSymbols(s, changed, ctx);
  if (!ctx.Done()) {
    for (const auto& path : gone) {
      Error err = deleteSymbols(s, path);
      if (!err.ok()) log::Printf("Warning: failed to remove symbols for %s: %s", path.c_str(), err.message().c_str());
    }
  }
  return extracted;
}

core::Result<indexer::IndexStats> runInitialScan(Session& s, const core::Context& scan_ctx) {
  s.Say("\nPerforming initial scan...");
  indexer::ProgressFunc progress;
  if (s.progress) {
    const bool terminal = isatty(STDOUT_FILENO);
    progress = [terminal](int64_t current, int64_t total, const std::string& path) {
      std::string line = progressLine(current, total, terminal ? core::ShowControls(path) : path);
      if (!line.empty()) log::ShowProgress(line);
    };
  }
  indexer::RunFiles scanned;
  auto stats = s.indexer->IndexAllWithProgress(scan_ctx, progress, &scanned);
  if (s.progress) log::ClearProgress();
  if (changedTheStore(stats, scanned)) s.vectors_dirty = true;
  if (!stats.ok()) return core::Wrap("initial indexing failed", stats.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stats->duration + std::chrono::microseconds(500));
  s.Say(core::Sprintf("Initial scan complete: %lld files indexed, %lld chunks created, %lld files removed, %lld skipped "
                      "(took %s)",
                      static_cast<long long>(stats->files_indexed), static_cast<long long>(stats->chunks_created),
                      static_cast<long long>(stats->files_removed), static_cast<long long>(stats->files_skipped),
                      core::FormatDuration(ms).c_str()));

  s.Say("Building symbol index...");
  trustSums(s);
  s.symbols_extracted = updateSymbols(s, scanned, scan_ctx);
  // Written by the caller, beside the vector index.
  s.Say(core::Sprintf("Symbol index built: %lld symbols extracted", static_cast<long long>(s.symbols_extracted)));
  return stats;
}

void handleFileEvent(Session& s, watcher::EventType type, const std::string& path) {
  log::Printf("[%s] %s", watcher::String(type), path.c_str());
  bool reindex = type == watcher::EventType::kCreate || type == watcher::EventType::kModify;
  std::optional<indexer::FileInfo> file;
  if (!reindex && (type == watcher::EventType::kDelete || type == watcher::EventType::kRename)) {
    // Coalescing can leave a DELETE standing for a file that was created
    // again right after; a file that is there and indexable is re-indexed
    // instead of being dropped from the index.
    auto again = s.scanner->ScanFile(path);
    if (again.ok() && again->has_value()) {
      reindex = true;
      file = std::move(**again);
    }
  }
  if (reindex) {
    if (!file) {
      auto scanned = s.scanner->ScanFile(path);
      if (!scanned.ok()) {
        log::Printf("Failed to scan %s: %s", path.c_str(), scanned.error().message().c_str());
        return;
      }
      if (!scanned->has_value()) return;  // not indexable now: its old entries stay
      file = std::move(**scanned);
    }
    s.vectors_dirty = true;
    auto chunks = s.indexer->IndexFile(s.ctx, *file);
    if (!chunks.ok()) {
      log::Printf("Failed to index %s: %s", path.c_str(), chunks.error().message().c_str());
      return;
    }
    log::Printf("Indexed %s (%lld chunks)", path.c_str(), static_cast<long long>(*chunks));
    if (configSaveDue(s.last_save, core::Time::Now())) s.config_save_pending = true;
    if (isTracedLanguage(file->path, s.traced)) {
      int64_t n = saveExtraction(s, *file, s.extractor->ExtractAll(s.ctx, file->path, file->content), false);
      if (n >= 0) log::Printf("Extracted %lld symbols from %s", static_cast<long long>(n), file->path.c_str());
    }
    return;
  }
  if (type == watcher::EventType::kDelete || type == watcher::EventType::kRename) {
    s.vectors_dirty = true;
    if (Error err = s.indexer->RemoveFile(s.ctx, path); !err.ok()) {
      log::Printf("Failed to remove %s from index: %s", path.c_str(), err.message().c_str());
      return;
    }
    if (Error err = deleteSymbols(s, path); !err.ok()) {
      log::Printf("Failed to remove symbols for %s: %s", path.c_str(), err.message().c_str());
    }
    log::Printf("Removed %s from index", path.c_str());
  }
}

// The watcher lost changes (a burst larger than its queue, an overflow of
// the kernel's queue, a directory moved away): compare the whole tree with
// the indexes instead, as a start does. What is still queued is covered by
// the run and dropped; what changes during it arrives as new events.
void rescan(Session& s, watcher::Watcher& w) {
  while (w.Events().TryReceive()) {
  }
  // By content alone: the tools that make such bursts (checkouts, unpacked
  // archives, rsync) may give files times older than the last run.
  indexer::Indexer by_content = indexer::NewIndexer(s.root, s.store.get(), s.embedder.get(), s.indexer->chunker(),
                                                    *s.scanner, core::Time());
  indexer::RunFiles scanned;
  auto stats = by_content.IndexAllWithProgress(s.ctx, nullptr, &scanned);
  if (changedTheStore(stats, scanned)) s.vectors_dirty = true;
  if (!stats.ok()) {
    log::Printf("Rescan failed: %s", stats.error().message().c_str());
    return;
  }
  int64_t symbols = updateSymbols(s, scanned, s.ctx);
  if (stats->files_indexed > 0 && configSaveDue(s.last_save, core::Time::Now())) s.config_save_pending = true;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stats->duration + std::chrono::microseconds(500));
  log::Printf("Rescan complete: %lld files indexed, %lld chunks created, %lld files removed, %lld symbols extracted "
              "(took %s)",
              static_cast<long long>(stats->files_indexed), static_cast<long long>(stats->chunks_created),
              static_cast<long long>(stats->files_removed), static_cast<long long>(symbols),
              core::FormatDuration(ms).c_str());
}

constexpr auto kPersistRetryInterval = std::chrono::seconds(30);

// Writes whichever index files changed; once both are on disk, a
// configuration save the loop has been holding back is made.
void persistIndexes(Session& s, bool shutdown) {
  if (!s.vectors_dirty && !s.symbols_dirty) return;
  auto started = Clock::now();
  const bool ok = persistBoth(s, shutdown ? "Warning: failed to persist index on shutdown: %s"
                                          : "Warning: failed to persist index: %s",
                               shutdown ? "Warning: failed to persist symbol index on shutdown: %s"
                                        : "Warning: failed to persist symbol index: %s");
  s.last_persist_end = Clock::now();
  s.last_persist_cost = s.last_persist_end - started;
  if (!ok) s.retry_after = s.last_persist_end + kPersistRetryInterval;
  if (!ok || !s.config_save_pending) return;
  s.config_save_pending = false;
  if (Error err = saveLastIndexTime(s.root, s.index_time); !err.ok()) {
    log::Printf("Warning: failed to save config: %s", err.message().c_str());
  }
  s.last_save = core::Time::Now();
}

// How long the loop may wait before it writes changed index files: until
// changes have been quiet for `quiet`, and at least four times the cost of
// the last write after it ended (after a failed one, the retry interval).
// -1 (no limit) when nothing changed.
int persistWaitMs(const Session& s, Clock::duration quiet, Clock::time_point now) {
  if (!s.vectors_dirty && !s.symbols_dirty) return -1;
  Clock::time_point due =
      std::max({s.last_change + quiet, s.last_persist_end + 4 * s.last_persist_cost, s.retry_after});
  if (due <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

Error runWatchLoop(Session& s, watcher::Watcher& w) {
  s.Say(s.output == Output::kLog ? "Watching for changes..." : "\nWatching for changes... (Press Ctrl+C to stop)");
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (tfd >= 0) {
    itimerspec spec{};
    spec.it_interval.tv_sec = 30;
    spec.it_value.tv_sec = 30;
    timerfd_settime(tfd, 0, &spec, nullptr);
  }
  // Other processes (search, the MCP tools) read the index files: changes
  // are written once the events have been quiet for about one debounce
  // interval, and at the latest by the 30-second tick.
  const auto quiet = std::chrono::milliseconds(std::clamp<int64_t>(s.cfg.watch.debounce_ms, 100, 30'000));
  while (!s.signals->Received()) {
    // The symbol index still loading is looked at every 100 ms, so that one
    // that turns out not to match its sums is rescanned at once.
    if (!s.symbols_loaded && s.symbol_load_done) ensureSymbolsLoaded(s);
    if (s.symbols_stale) {
      s.symbols_stale = false;
      rescan(s, w);
    }
    pollfd fds[3] = {{w.Events().fd(), POLLIN, 0}, {tfd, POLLIN, 0}, {s.signals->fd(), POLLIN, 0}};
    int wait_ms = persistWaitMs(s, quiet, Clock::now());
    if (!s.symbols_loaded) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    int ready = poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (persistWaitMs(s, quiet, Clock::now()) == 0) persistIndexes(s, false);
      continue;
    }
    if (fds[2].revents) break;
    if (fds[1].revents) {
      uint64_t ticks;
      (void)!read(tfd, &ticks, sizeof ticks);
      persistIndexes(s, false);
    }
    if (fds[0].revents) {
      if (w.Events().TakeLost()) {
        rescan(s, w);
      } else if (auto ev = w.Events().TryReceive()) {
        handleFileEvent(s, ev->type, ev->path);
      }
      s.last_change = Clock::now();
    }
  }
  s.Say("\nShutting down...");
  persistIndexes(s, true);
  if (tfd >= 0) close(tfd);
  return Error();
}

// Takes the project lock as `s.purpose` needs it; see daemon/project_lock.h.
// Whoever gets it exclusively first clears away what interrupted writes
// left in .quorix.
Error lockProject(Session& s) {
  std::string dir = config::GetConfigDir(s.root);
  auto lock = daemon::ProjectLock::Open(core::JoinPath(dir, daemon::kProjectLockFileName));
  if (!lock.ok()) return lock.error();
  s.lock = std::move(*lock);
  auto sweep = [&] {
    daemon::RemovedFiles gone = daemon::RemoveStaleTempFiles(
        dir, {"index.gob", "symbols.gob", kSymbolSumsFileName, "config.yaml"}, /*unlocked_writers=*/{"config.yaml"});
    if (gone.files > 0) {
      log::Printf("Removed %lld temporary files (%lld bytes) left in %s by interrupted writes",
                  static_cast<long long>(gone.files), static_cast<long long>(gone.bytes), dir.c_str());
    }
  };
  bool waited = false;
  while (!s.signals->Received()) {
    if (s.lock->TryExclusive()) {
      sweep();
      // A watcher keeps only a shared hold, so that a second watcher of the
      // project may run beside it; converting cannot be refused, as nobody
      // else held the lock a moment ago.
      if (s.purpose == Purpose::kWatch && !s.lock->TryShared()) continue;
      return Error();
    }
    if (s.lock->TryShared()) {
      if (s.purpose == Purpose::kWatch) return Error();
      // Watchers hold it: they keep the index files current.
      s.lock->Unlock();
      s.watcher_running = true;
      return Error();
    }
    // An index run holds it exclusively for a while; its files are wanted.
    if (!waited) log::Print("Waiting for another quorix process to finish indexing this project...");
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  s.stopped = true;
  return Error();
}

// Start-up and initial scan, shared by the watcher and the one-shot index
// run; on success both indexes are current and persisted. A signal during
// it sets `s.stopped` and returns ok once what was done is saved.
Error startSession(Session& s) {
  auto root = config::FindProjectRoot();
  if (!root.ok()) return root.error();
  s.root = *root;
  // Before anything is read: an index run that holds the project may still
  // be writing the files this session is about to load.
  if (Error err = lockProject(s); !err.ok() || s.stopped || s.watcher_running) return err;
  auto cfg = config::Load(s.root);
  if (!cfg.ok()) return core::Wrap("failed to load configuration", cfg.error());
  s.cfg = std::move(*cfg);

  s.Say(core::Sprintf("Starting quorix watch in %s", s.root.c_str()));
  s.Say(core::Sprintf("Provider: %s (%s)", s.cfg.embedder.provider.c_str(), s.cfg.embedder.model.c_str()));
  s.Say(core::Sprintf("Backend: %s", s.cfg.store.backend.c_str()));

  // The two index files are independent: what is read of symbols.gob is
  // read beside the embedder's start and the load of index.gob.
  const std::string symbols_path = config::GetSymbolIndexPath(s.root);
  s.symbols = trace::NewGOBSymbolStore(symbols_path);
  s.symbol_stamp = std::async(std::launch::async, ReadSymbolIndexStamp, symbols_path);
  if (s.purpose == Purpose::kWatch) {
    s.symbol_loader = std::thread([&s] {
      s.symbol_load = s.symbols->Load(s.ctx);
      s.symbol_load_done = true;
    });
  }
  s.cleanup.Add([&s] {
    if (s.symbol_loader.joinable()) s.symbol_loader.join();
  });

  auto emb = embedder::NewEmbedderFromConfig(s.ctx, s.cfg, core::Caller::kWatch);
  if (!emb.ok()) return emb.error();
  s.embedder = std::move(*emb);
  s.cleanup.Add([&s] { s.embedder->Close(); });

  auto st = store::NewStoreFromConfig(s.ctx, s.cfg, s.root, core::Caller::kWatch);
  if (!st.ok()) return st.error();
  s.store = std::move(*st);
  s.cleanup.Add([&s] {
    persistVectors(s, nullptr);  // what is still unwritten; errors ignored, the loop reported its own
    s.store->Close();
    ReleaseAtExit(std::move(s.store));
  });

  auto ignore = indexer::NewIgnoreMatcher(s.root, s.cfg.ignore, s.cfg.external_gitignore);
  if (!ignore.ok()) return core::Wrap("failed to initialize ignore matcher", ignore.error());
  s.ignore = *ignore;
  s.scanner = indexer::NewScanner(s.root, s.ignore);
  int64_t size, overlap;
  sessionChunking(s.cfg.chunking, &size, &overlap);
  s.indexer = indexer::NewIndexer(s.root, s.store.get(), s.embedder.get(), indexer::NewChunker(size, overlap),
                                  *s.scanner, s.cfg.watch.last_index_time);

  s.cleanup.Add([&s] {
    if (s.symbol_loader.joinable()) s.symbol_loader.join();
    persistSymbols(s, nullptr);  // as for the vector store
    s.symbols->Close();
    ReleaseAtExit(std::move(s.symbols));
  });
  s.extractor = trace::NewRegexExtractor();
  s.traced = tracedExtensions(s.cfg);
  checkVectorModel(s);

  // An interrupt during the scan stops it after the current file; what was
  // indexed is kept and persisted by the clean-up.
  core::Context scan_ctx = core::Context::WithCancel(s.ctx);
  s.signals->Watch(scan_ctx);
  // The time the scan starts is what a later start may trust: a file
  // edited while the scan runs must not be skipped next time.
  core::Time scan_start = core::Time::Now();
  auto stats = runInitialScan(s, scan_ctx);
  if (s.signals->Received()) {
    s.stopped = true;
    return Error();
  }
  if (!stats.ok()) return stats.error();
  // Every file is now of this model; later runs (rescans) use the shortcuts.
  s.indexer->SetReindexAll(false);
  s.model_record_due = s.model_unrecorded;
  s.scan_stats = *stats;
  s.index_time = scan_start;
  if (stats->files_failed > 0) {
    // Failed files must be retried at the next start: keep the old time.
    s.index_time = s.cfg.watch.last_index_time;
  }
  // A scan that changed nothing (blank files count as indexed) leaves the
  // recorded time as it was.
  const bool changed = s.vectors_dirty;
  const bool persisted =
      persistBoth(s, "Warning: failed to persist index: %s", "Warning: failed to persist symbol index: %s");
  // The scan's start time is recorded only once both index files hold what
  // the scan did; until then the loop holds the save back.
  if ((stats->files_indexed > 0 || stats->chunks_created > 0) && stats->files_failed == 0 && changed) {
    if (!persisted) {
      s.config_save_pending = true;
    } else if (Error err = saveLastIndexTime(s.root, scan_start); !err.ok()) {
      log::Printf("Warning: failed to save config: %s", err.message().c_str());
    }
  }
  return Error();
}

bool inBackground() {
  const char* v = std::getenv("QUORIX_BACKGROUND");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace

Error runWatchForeground(const std::string& log_dir_flag) {
  // Signals are caught from the very start, so that an interrupt during
  // start-up or the initial scan ends the session cleanly instead of
  // killing it in the middle of writing an index file.
  SignalCatcher signals;
  Session s;
  s.signals = &signals;
  s.output = inBackground() ? Output::kLog : Output::kStdout;
  s.progress = s.output == Output::kStdout;
  s.ctx = core::Context::WithCancel(core::Context::Background());
  s.cleanup.Add([ctx = s.ctx] { ctx.Cancel(); });

  std::string log_dir;
  if (s.output == Output::kLog) {
    log::SetBackground(true);
    if (!log_dir_flag.empty()) {
      log_dir = log_dir_flag;
    } else {
      auto d = daemon::GetDefaultLogDir();
      if (!d.ok()) return core::Wrap("failed to get default log directory", d.error());
      log_dir = *d;
    }
    if (Error err = daemon::WritePIDFile(log_dir); !err.ok()) return core::Wrap("failed to write PID file", err);
    s.cleanup.Add([log_dir] {
      if (Error err = daemon::RemovePIDFile(log_dir); !err.ok()) {
        log::Printf("Warning: failed to remove PID file on exit: %s", err.message().c_str());
      }
    });
  }

  if (Error err = startSession(s); !err.ok()) return err;
  if (s.stopped) {
    s.Say("\nShutting down...");
    return Error();
  }

  if (s.output == Output::kLog) {
    if (Error err = daemon::WriteReadyFile(log_dir); !err.ok()) return core::Wrap("failed to write ready file", err);
    s.cleanup.Add([log_dir] {
      if (Error err = daemon::RemoveReadyFile(log_dir); !err.ok()) {
        log::Printf("Warning: failed to remove ready file on exit: %s", err.message().c_str());
      }
    });
  }

  auto w = watcher::NewWatcher(s.root, s.ignore, s.cfg.watch.debounce_ms);
  if (!w.ok()) return core::Wrap("failed to initialize watcher", w.error());
  s.watcher = std::move(*w);
  s.cleanup.Add([&s] { s.watcher->Close(); });
  if (Error err = s.watcher->Start(s.ctx); !err.ok()) return core::Wrap("failed to start watcher", err);
  return runWatchLoop(s, *s.watcher);
}

core::Result<IndexRunSummary> runIndexOnce(bool show_progress) {
  SignalCatcher signals;
  Session s;
  s.purpose = Purpose::kIndexOnce;
  s.output = Output::kQuiet;
  s.progress = show_progress;
  s.signals = &signals;
  s.ctx = core::Context::WithCancel(core::Context::Background());
  s.cleanup.Add([ctx = s.ctx] { ctx.Cancel(); });
  if (Error err = startSession(s); !err.ok()) return err;
  IndexRunSummary summary;
  if (s.watcher_running) {
    summary.watcher_running = true;
    return summary;
  }
  if (s.stopped) {
    // The clean-up writes what an interrupted run did but reports nothing;
    // the command may only say it is saved once it is.
    persistBoth(s, "Warning: failed to persist index: %s", "Warning: failed to persist symbol index: %s");
  }
  // A write that failed was logged; the index must not be reported saved.
  if (s.vectors_dirty || s.symbols_dirty) {
    return Error::New("the index files could not be saved (see the messages above)");
  }
  if (s.stopped) return Error::New("indexing interrupted; what was indexed so far is saved");
  summary.stats = s.scan_stats;
  summary.symbols_extracted = s.symbols_extracted;
  return summary;
}

}  // namespace quorix::cli
