// The parts of the watch session shared by its files, not part of the
// package's interface:
//   watch_session.cpp  start-up, the initial run and the two entry points
//                      (a watcher, a one-shot index run);
//   watch_loop.cpp     the event loop and its timers, single events, rescans;
//   watch_persist.cpp  keeping the symbol index in step with the vector
//                      runs, and writing whichever index file changed.
// Everything here runs on the session's thread unless a comment says
// otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/signal_catcher.h"
#include "cli/tui.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "daemon/project_lock.h"
#include "embedder/embedder.h"
#include "indexer/gitignore.h"
#include "indexer/indexer.h"
#include "indexer/scanner.h"
#include "store/store.h"
#include "store/vector_model.h"
#include "trace/extractor.h"
#include "trace/store.h"
#include "watcher/watcher.h"

namespace quorix::cli::session {

using Clock = std::chrono::steady_clock;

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
  Clock::duration write_time{0};   // of the initial scan's index files
  indexer::IndexStats scan_stats;  // of the initial scan
  bool watcher_running = false;    // an index run found a watcher holding the project
  bool waited_for_scan = false;    // ... and waited for that watcher's initial scan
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
  // When the last change to an index was made, and what the last two writes
  // of the index files cost: the loop writes them once changes have been
  // quiet for a moment, but never more often than a few times the cost of a
  // write, so that a stream of edits cannot keep the disk busy. The cost is
  // the smaller of the two: one slow write (a flush stalled by other traffic
  // on the disk) says little of the next, while a stream of costly writes
  // shows in both.
  Clock::time_point last_change;
  Clock::time_point last_persist_end;
  Clock::duration last_persist_cost{0};
  Clock::duration previous_persist_cost{0};
  Clock::time_point retry_after;  // a failed write (a full disk) is tried again by the tick, not at once

  // Declared in the order of their construction; `cleanup` comes last so
  // that its steps run first, while everything they touch is alive, and the
  // project lock is released only after the last write.
  std::unique_ptr<daemon::ProjectLock> lock;
  // A watcher's hold on the scan lock (daemon/project_lock.h) until its
  // initial scan is written; the progress it publishes there.
  std::unique_ptr<daemon::ProjectLock> scan_lock;
  std::mutex scan_progress_mu;  // the progress callback may be called from several threads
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
  // Cancelled when the session ends: a load (or stamp reading) still under
  // way then is of no use, and a large symbols.gob must not hold up a stop.
  core::Context symbol_load_ctx;
  std::atomic<bool> symbol_load_done{false};
  core::Error symbol_load;  // the loader's result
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
      core::log::Print(t);
    } else if (output == Output::kStdout) {
      tui::PrintText(text + "\n");
    }
  }
};

// ---- watch_persist.cpp ----

// Makes the symbol index usable: waits for the loader, or loads it here.
void ensureSymbolsLoaded(Session& s);
// Takes the sums written for the symbols.gob on disk, if they match it.
void trustSums(Session& s);
// Saves the symbols of one extracted file; returns the symbol count, or -1
// when nothing was saved.
int64_t saveExtraction(Session& s, const indexer::FileInfo& file, const core::Result<trace::Extraction>& ex,
                       bool initial);
// Forgets the symbols of a file that is gone.
core::Error deleteSymbols(Session& s, const std::string& path);
// Whether a full run may have changed the store.
bool changedTheStore(const core::Result<indexer::IndexStats>& run, const indexer::RunFiles& files);
// The symbol index's share of a full run of the indexer: the symbols of
// every traced file whose symbols are not known to be of its content are
// extracted from the very content the indexer read (so that both indexes
// describe the same version of every file), beside its embedding, and
// saved in scan order.
//
// The symbols of a file are added to the symbol index on a thread of the
// observer's own, in the order the files are applied, so that the run's
// thread only keeps the books; Finish waits for it.
class SymbolObserver final : public indexer::FileObserver {
 public:
  // `initial`: failures are logged as the start-up logs them.
  SymbolObserver(Session& s, bool initial) : s_(s), initial_(initial) {}
  ~SymbolObserver() override { Finish(); }
  bool Wants(const indexer::FileInfo& file) override;
  std::unique_ptr<Work> Prepare(const core::Context& ctx, const indexer::FileInfo& file) override;
  void Apply(const indexer::FileInfo& file, indexer::FileOutcome outcome, std::unique_ptr<Work> work) override;
  // Waits until every file's symbols are in the index; to be called
  // before anything else touches the symbol store or the sums.
  void Finish();
  int64_t extracted() const { return extracted_; }

 private:
  struct Pending {
    std::string path;
    trace::Extraction extraction;
    size_t bytes = 0;  // what pendingBytes counted
  };
  // At most this much extracted and not yet saved (a larger file is let
  // through alone).
  static constexpr size_t kMaxPendingBytes = 8u << 20;
  void SaveLoop();

  Session& s_;
  const bool initial_;
  int64_t extracted_ = 0;
  std::thread saver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> pending_;  // guarded by mu_
  size_t pending_bytes_ = 0;     // guarded by mu_
  bool finishing_ = false;       // guarded by mu_
  std::vector<std::pair<std::string, core::Error>> failed_;  // guarded by mu_
};
// Completes the symbol index after a full run that had a SymbolObserver:
// files the run did not list lose their symbols (and a symbol index found
// stale meanwhile is compared again); returns the symbols extracted here.
int64_t finishSymbols(Session& s, const indexer::RunFiles& run, const core::Context& ctx);
// One index file each, written when it changed; `failure` is a format
// taking the error for the log, or null for none. False on failure.
bool persistSymbols(Session& s, const char* failure);
bool persistVectors(Session& s, const char* failure);
// Both index files, whichever changed, side by side.
bool persistBoth(Session& s, const char* vectors_failure, const char* symbols_failure);
// The loop's write: whichever index files changed, then a configuration
// save the loop has been holding back.
void persistIndexes(Session& s, bool shutdown);

// A failed write (a full disk) is tried again by the tick, not at once.
inline constexpr auto kPersistRetryInterval = std::chrono::seconds(30);

// ---- watch_loop.cpp ----

// One event of the watcher, applied to both indexes.
void handleFileEvent(Session& s, watcher::EventType type, const std::string& path);
// The whole tree compared with the indexes, after the watcher lost changes.
void rescan(Session& s, watcher::Watcher& w);
// How long the loop may wait before it writes changed index files; -1 when
// nothing changed.
int persistWaitMs(const Session& s, Clock::duration quiet, Clock::time_point now);
// Until a signal: events, the quiet-time writes and the 30-second tick;
// then the last write.
core::Error runWatchLoop(Session& s, watcher::Watcher& w);

}  // namespace quorix::cli::session
