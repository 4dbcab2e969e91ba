#include "core/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>

#include "core/strings.h"

namespace quorix::core::log {

namespace {
std::mutex g_mu;
bool g_background = false;  // guarded by g_mu
FILE* g_out = nullptr;      // guarded by g_mu; nullptr means stderr
std::string g_progress;     // guarded by g_mu; the shown progress line, if any

// Columns a progress line takes: one per character; the bar's cells are
// one column wide.
size_t columnsOf(std::string_view line) {
  size_t columns = 0;
  for (unsigned char c : line) {
    if (c != '\r' && (c & 0xC0) != 0x80) columns++;
  }
  return columns;
}

// Requires g_mu. Blanks the progress line's columns on standard output.
void EraseProgressLocked() {
  std::string blank = "\r" + std::string(std::max<size_t>(80, columnsOf(g_progress)), ' ') + "\r";
  std::fwrite(blank.data(), 1, blank.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void ShowProgress(std::string_view line) {
  std::lock_guard<std::mutex> l(g_mu);
  // On a terminal a shorter line would leave the end of the last one.
  const size_t covered = g_progress.empty() || !::isatty(STDOUT_FILENO) ? 0 : columnsOf(g_progress);
  g_progress.assign(line);
  const size_t columns = columnsOf(g_progress);
  if (columns < covered) g_progress.append(covered - columns, ' ');
  std::fwrite(g_progress.data(), 1, g_progress.size(), stdout);
  std::fflush(stdout);
}

void ClearProgress() {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_progress.empty()) return;
  EraseProgressLocked();
  g_progress.clear();
}

void SetBackground(bool background) {
  std::lock_guard<std::mutex> l(g_mu);
  g_background = background;
}

void SetOutput(FILE* out) {
  std::lock_guard<std::mutex> l(g_mu);
  g_out = out;
}

void Print(std::string_view message) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  std::lock_guard<std::mutex> l(g_mu);
  std::string line;
  if (g_background) {
    line = Sprintf("[quorix-watch] %04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  } else {
    line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
  }
  FILE* out = g_out ? g_out : stderr;
  // Messages name files, whose names may hold escape sequences; a log file
  // keeps every byte.
  if (::isatty(::fileno(out))) {
    line.append(ShowControls(message));
  } else {
    line.append(message);
  }
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (!g_progress.empty()) EraseProgressLocked();
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (!g_progress.empty()) {
    std::fwrite(g_progress.data(), 1, g_progress.size(), stdout);
    std::fflush(stdout);
  }
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  Print(msg);
}

}  // namespace quorix::core::log
