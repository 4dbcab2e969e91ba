// The watch command's modes: start a background watcher and wait for it,
// show its status, stop it, or run the session in the foreground (which is
// also how the spawned background child arrives).
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "cli/commands.h"
#include "cli/watch_session.h"
#include "core/strings.h"
#include "daemon/daemon.h"

namespace quorix::cli {

using core::Error;
using std::chrono::steady_clock;

namespace {

// The child writes its ready file only once start-up and the initial scan are over, including any
// wait for the project lock, so all of that has to fit in this limit. Reaching it ends only the
// wait: the child is not told to stop.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(30);

// Having no watcher is a normal answer here, not a failure; an error comes back only when the PID
// lookup itself fails.
Error showWatchStatus(const std::string& log_dir) {
  auto pid = daemon::GetRunningPID(log_dir);
  if (!pid.ok()) return core::Wrap("failed to read PID file", pid.error());
  if (*pid > 0) {
    std::cout << "Status: running\n"
              << "PID: " << *pid << "\n"
              << "Log directory: " << log_dir << "\n"
              << "Log file: " << daemon::LogFilePath(log_dir) << "\n";
  } else {
    std::cout << "Status: not running\n"
              << "Log directory: " << log_dir << "\n";
  }
  return Error();
}

// Asks the watcher to end, then waits for it to be gone before removing its PID file. With nothing
// running it succeeds, so a repeated stop does no harm.
Error stopWatchDaemon(const std::string& log_dir) {
  auto pid = daemon::GetRunningPID(log_dir);
  if (!pid.ok()) return core::Wrap("failed to read PID file", pid.error());
  if (*pid == 0) {
    std::cout << "No background watcher is running\n";
    return Error();
  }
  std::cout << "Stopping background watcher (PID " << *pid << ")...\n" << std::flush;
  // Success here does not mean that the process has ended: a watcher still has index files to
  // write on its way out, hence the polling below.
  if (Error err = daemon::StopProcess(*pid); !err.ok()) return core::Wrap("failed to stop process", err);
  auto deadline = steady_clock::now() + kStopTimeout;
  auto last_notice = steady_clock::now();
  while (steady_clock::now() < deadline && daemon::IsProcessRunning(*pid)) {
    // With half-second sleeps this prints on about every tenth pass.
    if (steady_clock::now() - last_notice >= std::chrono::seconds(5)) {
      std::cout << "Waiting for graceful shutdown...\n" << std::flush;
      last_notice = steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Asked once more because the loop also ends at the deadline, and the process may have exited
  // during the last sleep. On a timeout the PID file stays, as the process it names is still
  // alive.
  if (daemon::IsProcessRunning(*pid)) {
    return Error::New(core::Sprintf("process did not stop within %s\nStill running? Try: kill -9 %d\nOr check logs at: %s",
                                    core::FormatDuration(kStopTimeout).c_str(), *pid,
                                    daemon::LogFilePath(log_dir).c_str()));
  }
  // A watcher that leaves through its clean-up removes this file itself; this covers one that
  // ended without getting that far.
  if (Error err = daemon::RemovePIDFile(log_dir); !err.ok()) return core::Wrap("failed to remove PID file", err);
  std::cout << "Background watcher stopped\n";
  return Error();
}

Error startBackgroundWatch(const std::string& log_dir) {
  auto running = daemon::GetRunningPID(log_dir);
  if (!running.ok()) return core::Wrap("failed to check running status", running.error());
  if (*running > 0) return Error::Format("watcher is already running (PID %d)", *running);
  // The child gets a plain `watch` without --background, so runWatch takes it to the foreground
  // session instead of spawning again.
  std::vector<std::string> args = {"watch"};
  // Only a directory given by the user is passed on; otherwise the child works out the default
  // itself.
  if (!GetFlags().watch_log_dir.empty()) {
    args.push_back("--log-dir");
    args.push_back(GetFlags().watch_log_dir);
  }
  auto pid = daemon::SpawnBackground(log_dir, args);
  if (!pid.ok()) return core::Wrap("failed to start background process", pid.error());
  std::string log_file = daemon::LogFilePath(log_dir);
  auto deadline = steady_clock::now() + kReadyTimeout;
  while (steady_clock::now() < deadline) {
    if (daemon::IsReady(log_dir)) {
      std::cout << "Background watcher started (PID " << *pid << ")\n"
                << "Logs: " << log_file << "\n"
                << "\nUse 'quorix watch --status' to check status\n"
                << "Use 'quorix watch --stop' to stop the watcher\n";
      return Error();
    }
    // A child that dies early, say on a configuration it cannot load, is reported at the next poll
    // rather than after the full timeout.
    if (!daemon::IsProcessRunning(*pid)) {
      return Error::Format("background process failed to start (check logs at %s)", log_file.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Error::Format("timeout waiting for process to become ready after %s (check logs at %s)",
                       core::FormatDuration(kReadyTimeout).c_str(), log_file.c_str());
}

}  // namespace

Error runWatch(const Args&) {
  const Flags& f = GetFlags();
  // Each flag counts as 0 or 1, so --status with --stop gives 2 and is refused, while no flag at
  // all gives 0 and means a foreground run.
  if (static_cast<int>(f.watch_background) + static_cast<int>(f.watch_status) + static_cast<int>(f.watch_stop) > 1) {
    return Error::New("flags --background, --status, and --stop are mutually exclusive");
  }
  std::string log_dir = f.watch_log_dir;
  if (log_dir.empty()) {
    auto d = daemon::GetDefaultLogDir();
    if (!d.ok()) return core::Wrap("failed to get default log directory", d.error());
    log_dir = *d;
  }
  if (f.watch_status) return showWatchStatus(log_dir);
  if (f.watch_stop) return stopWatchDaemon(log_dir);
  if (f.watch_background) return startBackgroundWatch(log_dir);
  auto pid = daemon::GetRunningPID(log_dir);
  if (!pid.ok()) return core::Wrap("failed to check running status", pid.error());
  // The spawned child itself is registered by the time it gets here only if
  // it was started by hand twice; its own registration comes later.
  if (*pid >= 1 && *pid != getpid()) {
    return Error::Format("watcher is already running in background (PID %d)\nUse 'quorix watch --stop' to stop it",
                         *pid);
  }
  // Passes the flag as given, not the resolved `log_dir`: the session looks up the default itself,
  // and only when it runs in the background.
  return runWatchForeground(f.watch_log_dir);
}

}  // namespace quorix::cli
