// `quorix index`: the watch session's start-up and initial scan, once,
// for scripts and for projects nobody watches.
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "cli/commands.h"
#include "cli/watch_session.h"
#include "core/json.h"
#include "core/strings.h"

namespace quorix::cli {

using core::Error;

namespace {

constexpr char kWatcherRunning[] =
    "A watcher is running for this project and keeps its index current; nothing to do.";

std::string summaryJSON(const IndexRunSummary& r) {
  std::string out;
  core::JsonWriter w(&out, /*indent=*/false);
  w.BeginObject();
  w.Key("watcher_running").Bool(r.watcher_running);
  if (!r.watcher_running) {
    w.Key("files_indexed").Int(r.stats.files_indexed);
    w.Key("files_skipped").Int(r.stats.files_skipped);
    w.Key("files_removed").Int(r.stats.files_removed);
    w.Key("files_failed").Int(r.stats.files_failed);
    w.Key("chunks_created").Int(r.stats.chunks_created);
    w.Key("symbols_extracted").Int(r.symbols_extracted);
    w.Key("seconds").Float64(std::chrono::duration<double>(r.stats.duration).count());
  }
  w.EndObject();
  return out + "\n";
}

std::string summaryText(const IndexRunSummary& r) {
  if (r.watcher_running) return std::string(kWatcherRunning) + "\n";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.stats.duration + std::chrono::microseconds(500));
  return core::Sprintf(
      "Index up to date: %lld files indexed, %lld chunks created, %lld files removed, %lld skipped, %lld failed, "
      "%lld symbols extracted (took %s)\n",
      static_cast<long long>(r.stats.files_indexed), static_cast<long long>(r.stats.chunks_created),
      static_cast<long long>(r.stats.files_removed), static_cast<long long>(r.stats.files_skipped),
      static_cast<long long>(r.stats.files_failed), static_cast<long long>(r.symbols_extracted),
      core::FormatDuration(ms).c_str());
}

}  // namespace

Error runIndex(const Args&) {
  const bool json = GetFlags().index_json;
  auto summary = runIndexOnce(/*show_progress=*/!json && isatty(STDOUT_FILENO));
  if (!summary.ok()) return summary.error();
  std::cout << (json ? summaryJSON(*summary) : summaryText(*summary)) << std::flush;
  if (!std::cout) {
    std::cout.clear();
    return Error::New("failed to write the index summary to standard output");
  }
  // Each failure was logged; a script must not take the index for complete.
  if (summary->stats.files_failed > 0) {
    return Error::Format("%lld files could not be indexed (see the messages above)",
                         static_cast<long long>(summary->stats.files_failed));
  }
  return Error();
}

}  // namespace quorix::cli
