#include "core/log.h"

#include <sys/time.h>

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
}  // namespace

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
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  FILE* out = g_out ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VSprintf(fmt, ap);
  va_end(ap);
  Print(msg);
}

}  // namespace quorix::core::log
