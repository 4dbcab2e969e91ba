// The process-wide logger: one line per message on standard error, each
// starting with the local date and time ("2006/01/02 15:04:05 "). The
// background watcher switches to "[quorix-watch] " followed by the date and
// the time to the microsecond. On a terminal, control characters in a
// message are shown as "?" (ShowControls). Thread-safe.
#pragma once

#include <cstdio>
#include <string_view>

namespace quorix::core::log {

// printf-style; a line feed is added unless the text ends with one.
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(std::string_view message);

// A transient line on standard output (the foreground progress display),
// drawn as given (it starts with a carriage return to overwrite itself; on
// a terminal, spaces are added to cover a longer line drawn before it). A
// log line written while it is shown clears it first and draws it again
// after, so that the two never share a line on a terminal.
void ShowProgress(std::string_view line);
// Clears the shown line (a carriage return, spaces over its width, at least
// 80, and a carriage return) and forgets it; nothing when none is shown.
void ClearProgress();

// Switch to the background form (prefix and microseconds) or back.
void SetBackground(bool background);
// Redirect the output (tests); nullptr restores standard error.
void SetOutput(FILE* out);

}  // namespace quorix::core::log
