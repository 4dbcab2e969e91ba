/*
 * Renders styled text, decodes terminal input into keys and runs the event loop that joins the
 * two. RunProgram opens a Session, which switches the terminal to raw mode and the alternate
 * screen, then alternates between drawing view() and waiting in poll for input or a signal. The
 * event handler never touches the model: it writes the signal number to a pipe that the loop
 * polls, so update runs outside signal context. The globals mirror the open session for the
 * handlers, so only one session may run at a time. Padding, borders and row filling in Render all
 * rest on VisibleWidth.
 */
#include "cli/tui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/strings.h"

namespace quorix::cli::tui {

// ---- Styles ----------------------------------------------------------------

namespace {

// Joins the attributes that are set into one sequence: bold with foreground 62 gives
// ESC[1;38;5;62m. With none set the result is empty, which tells Render to add no reset either.
std::string sgr(const Style& s) {
  std::string params;
  auto add = [&params](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (s.bold) add("1");
  if (s.fg >= 0) add("38;5;" + std::to_string(s.fg));
  if (s.bg >= 0) add("48;5;" + std::to_string(s.bg));
  return params.empty() ? "" : "\x1b[" + params + "m";
}

// Length of the escape sequence starting at text[i] (text[i] == ESC).
size_t escapeLength(std::string_view text, size_t i) {
  size_t j = i + 1;
  if (j >= text.size()) return 1;
  if (text[j] == '[') {
    j++;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) j++;
    // The final byte belongs to the sequence: for ESC[1;31m, j stops 6 bytes after the ESC and the
    // length is 7. A sequence without a final byte takes the rest of the text. The result is at
    // least 1 on every path, so the callers' loops always advance.
    return j < text.size() ? j + 1 - i : text.size() - i;
  }
  return 2;
}

// Cells a code point takes: 2 for East Asian wide and fullwidth forms and
// emoji, 0 for combining marks and zero-width characters, else 1. Without
// it a row holding such characters pushes the box's right edge out of line.
size_t runeWidth(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kZero[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const Range& g : kZero) {
    if (r >= g.lo && r <= g.hi) return 0;
  }
  for (const Range& g : kWide) {
    if (r >= g.lo && r <= g.hi) return 2;
  }
  return 1;
}

}  // namespace

size_t VisibleWidth(std::string_view text) {
  size_t width = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += escapeLength(text, i);
      continue;
    }
    size_t len = 1;
    char32_t r = core::DecodeRune(text, i, &len);
    i += len;
    width += runeWidth(r);
  }
  return width;
}

std::string StripANSI(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += escapeLength(text, i);
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::string Printable(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (char ch : text) {
    // VisibleWidth counts a tab as one cell, while a terminal jumps to its next tab stop. Spaces
    // make the measured and the shown width agree.
    if (ch == '\t') {
      spaced += "    ";
    } else {
      // Each text here is one line of the screen: a line feed (in a file
      // name, say) would break the layout.
      spaced.push_back(ch == '\n' ? '?' : ch);
    }
  }
  return core::ShowControls(spaced);
}

void PrintText(std::string_view text) {
  std::string shown;
  // The view is pointed at the shown string, which is declared outside this block so that it still
  // exists when fwrite reads it.
  if (::isatty(STDOUT_FILENO)) {
    shown = core::ShowControls(text);
    text = shown;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Style::Render(std::string_view text) const {
  std::vector<std::string> lines = core::Split(text, "\n");
  std::string open = sgr(*this);
  if (!open.empty()) {
    for (std::string& line : lines) {
      // Each line opens and closes its own colours, so they can't run into the padding or border
      // added later. Empty lines stay empty.
      if (!line.empty()) line = open + line + "\x1b[0m";
    }
  }
  bool framed = rounded_border || pad_top || pad_right || pad_bottom || pad_left;
  if (!framed) {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) out += '\n';
      out += lines[i];
    }
    return out;
  }
  size_t width = 0;
  for (const std::string& line : lines) width = std::max(width, VisibleWidth(line));
  std::vector<std::string> body;
  // Every row gets this width in cells. For lines "ab" and "c" with one cell of padding left and
  // right, width is 2 and blank is 4 spaces; "c" then gets one filler space plus its padding. The
  // filler can't go negative because width is the maximum over the same lines. The border's edge
  // also takes its length from blank.
  std::string blank(width + pad_left + pad_right, ' ');
  for (int i = 0; i < pad_top; i++) body.push_back(blank);
  for (const std::string& line : lines) {
    body.push_back(std::string(pad_left, ' ') + line + std::string(width - VisibleWidth(line), ' ') +
                   std::string(pad_right, ' '));
  }
  for (int i = 0; i < pad_bottom; i++) body.push_back(blank);
  if (rounded_border) {
    std::string color = border_fg >= 0 ? "\x1b[38;5;" + std::to_string(border_fg) + "m" : "";
    std::string reset = color.empty() ? "" : "\x1b[0m";
    std::string edge;
    for (size_t i = 0; i < blank.size(); i++) edge += "─";
    std::vector<std::string> boxed;
    boxed.push_back(color + "╭" + edge + "╮" + reset);
    for (const std::string& line : body) boxed.push_back(color + "│" + reset + line + color + "│" + reset);
    boxed.push_back(color + "╰" + edge + "╯" + reset);
    body = std::move(boxed);
  }
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    if (i) out += '\n';
    out += body[i];
  }
  return out;
}

// ---- Keys ------------------------------------------------------------------

std::vector<KeyMsg> DecodeKeys(std::string_view b) {
  std::vector<KeyMsg> keys;
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        // An ESC with nothing after it in this buffer is the Escape key itself.
        keys.push_back({"esc"});
        i++;
        continue;
      }
      char next = b[i + 1];
      if (next == '[' || next == 'O') {
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) j++;
        if (j >= b.size()) break;  // cut-off sequence: nothing to report
        // The bytes between the introducer and the final byte. For ESC[5~, j is i + 3, params is
        // "5" and final is '~', which gives "pgup".
        std::string_view params = b.substr(i + 2, j - i - 2);
        char final = b[j];
        std::string name;
        switch (final) {
          case 'A': name = "up"; break;
          case 'B': name = "down"; break;
          case 'C': name = "right"; break;
          case 'D': name = "left"; break;
          case 'H': name = "home"; break;
          case 'F': name = "end"; break;
          case 'Z': name = "shift+tab"; break;
          case '~':
            if (params == "1" || params == "7") name = "home";
            if (params == "4" || params == "8") name = "end";
            if (params == "3") name = "delete";
            if (params == "5") name = "pgup";
            if (params == "6") name = "pgdown";
            break;
          default: break;
        }
        // Modified arrows ("1;5A") carry parameters; report the plain key.
        if (!name.empty()) keys.push_back({name});
        i = j + 1;
        continue;
      }
      if (next == 0x1b) {
        // Only the first ESC is consumed; the second stays in the buffer, where it may begin a
        // sequence of its own.
        keys.push_back({"esc"});
        i++;
        continue;
      }
      size_t len = 1;
      core::DecodeRune(b, i + 1, &len);
      std::string inner = b.substr(i + 1, len) == "\r" ? "enter" : std::string(b.substr(i + 1, len));
      keys.push_back({"alt+" + inner});
      i += 1 + len;
      continue;
    }
    if (c == '\r' || c == '\n') {
      keys.push_back({"enter"});
    } else if (c == '\t') {
      keys.push_back({"tab"});
    } else if (c == 0x7f || c == 0x08) {
      keys.push_back({"backspace"});
    } else if (c == ' ') {
      keys.push_back({"space"});
    } else if (c == 0) {
      keys.push_back({"ctrl+@"});
    } else if (c < 0x20) {
      // Byte 3 gives 'a' + 3 - 1, so "ctrl+c". Tab, enter and backspace also lie in this range and
      // must be tested before it.
      keys.push_back({std::string("ctrl+") + static_cast<char>('a' + c - 1)});
    } else {
      size_t len = 1;
      core::DecodeRune(b, i, &len);
      keys.push_back({std::string(b.substr(i, len))});
      i += len;
      continue;
    }
    i++;
  }
  return keys;
}

// ---- Terminal session ------------------------------------------------------

namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H";
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";

// What a crash handler needs to put the terminal back; set while a session
// runs. Only async-signal-safe calls use it.
int g_out_fd = -1;
int g_in_fd = -1;
struct termios g_saved;
// Nonzero while the terminal may need restoring. Both ways of restoring clear it before they
// start, so the work isn't done twice.
volatile sig_atomic_t g_active = 0;
int g_wake_fd = -1;

void restoreFromSignal() {
  if (!g_active) return;
  g_active = 0;
  (void)!::write(g_out_fd, kLeave, sizeof kLeave - 1);
  ::tcsetattr(g_in_fd, TCSAFLUSH, &g_saved);
}

// Restores the terminal, then puts back the default action and raises the signal again, so the
// process still ends with the signal that hit it.
void onCrash(int sig) {
  restoreFromSignal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onEvent(int sig) {
  // The write may change errno under the code that was interrupted, so the old value is put back.
  // The pipe is non-blocking: when it is full the byte is dropped and the handler doesn't hang.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_wake_fd >= 0) (void)!::write(g_wake_fd, &b, 1);
  errno = saved;
}

constexpr int kEventSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

class Session {
 public:
  ~Session() { close(); }

  core::Error open() {
    // With either stream redirected, the session talks to the controlling terminal directly.
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
      in_ = STDIN_FILENO;
      out_ = STDOUT_FILENO;
    } else {
      tty_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
      if (tty_ < 0) return core::Wrap("failed to open terminal", core::Error::FromErrno(errno, "open", "/dev/tty"));
      in_ = out_ = tty_;
    }
    if (::tcgetattr(in_, &saved_) != 0) {
      return core::Wrap("failed to open terminal", core::Error::FromErrno(errno, "tcgetattr", ""));
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return core::Error::FromErrno(errno, "pipe", "");
    // The handlers read these globals and may fire as soon as they are installed, so they are
    // filled in first.
    g_out_fd = out_;
    g_in_fd = in_;
    g_saved = saved_;
    g_wake_fd = wake_[1];

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onEvent;
    for (size_t i = 0; i < std::size(kEventSignals); i++) ::sigaction(kEventSignals[i], &sa, &old_event_[i]);
    sa.sa_handler = onCrash;
    for (size_t i = 0; i < std::size(kCrashSignals); i++) ::sigaction(kCrashSignals[i], &sa, &old_crash_[i]);
    handlers_ = true;

    struct termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    // Without output processing a line feed no longer returns to column 0, which is why draw ends
    // rows with "\r\n". Turning ISIG off below makes Ctrl+C arrive as a key and not as a signal.
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Raised before the mode changes, so a crash in between still restores the terminal. If
    // tcsetattr fails, the destructor's close does the same.
    g_active = 1;
    if (::tcsetattr(in_, TCSAFLUSH, &raw) != 0) {
      return core::Wrap("failed to open terminal", core::Error::FromErrno(errno, "tcsetattr", ""));
    }
    write(kEnter);
    return core::Error();
  }

  // Can run after an open that failed halfway: each step checks whether there is anything to undo
  // and then marks it undone. The terminal is restored while the crash handlers are still
  // installed.
  void close() {
    if (g_active) {
      g_active = 0;
      write(kLeave);
      ::tcsetattr(in_, TCSAFLUSH, &saved_);
    }
    if (handlers_) {
      for (size_t i = 0; i < std::size(kEventSignals); i++) ::sigaction(kEventSignals[i], &old_event_[i], nullptr);
      for (size_t i = 0; i < std::size(kCrashSignals); i++) ::sigaction(kCrashSignals[i], &old_crash_[i], nullptr);
      handlers_ = false;
    }
    g_wake_fd = -1;
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (tty_ >= 0) ::close(tty_);
    tty_ = -1;
  }

  WindowSizeMsg size() const {
    struct winsize ws;
    // A failed query gives 0 by 0, and draw takes a height of 0 as no limit.
    if (::ioctl(out_, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_col, ws.ws_row};
  }

  // Draws a frame over the previous one without clearing first (no flicker).
  void draw(const std::string& frame, int height) {
    std::vector<std::string> lines = core::Split(frame, "\n");
    // Rows beyond the screen's height would scroll the top of the frame away.
    if (height > 0 && lines.size() > static_cast<size_t>(height)) lines.resize(static_cast<size_t>(height));
    std::string out = "\x1b[H";
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) out += "\r\n";
      // Erasing to the end of the line removes what a longer old row left behind; the erase after
      // the loop clears rows below a frame that got shorter.
      out += lines[i] + "\x1b[K";
    }
    out += "\x1b[J";
    write(out);
  }

  void write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(out_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // the terminal went away; nothing left to draw on
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  int in() const { return in_; }
  int wake() const { return wake_[0]; }

 private:
  int tty_ = -1;
  int in_ = -1;
  int out_ = -1;
  int wake_[2] = {-1, -1};
  struct termios saved_;
  bool handlers_ = false;
  struct sigaction old_event_[std::size(kEventSignals)];
  struct sigaction old_crash_[std::size(kCrashSignals)];
};

}  // namespace

core::Error RunProgram(const std::function<Cmd(const Msg&)>& update, const std::function<std::string()>& view) {
  Session s;
  core::Error err = s.open();
  if (!err.ok()) return err;

  WindowSizeMsg size = s.size();
  // The model learns its size before the first view call, and it may already quit here.
  bool quit = update(size) == Cmd::kQuit;
  while (!quit) {
    s.draw(view(), size.height);
    struct pollfd fds[2] = {{s.in(), POLLIN, 0}, {s.wake(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A signal interrupts the wait, but its byte is in the pipe, so the next poll returns at
      // once and handles it.
      if (errno == EINTR) continue;
      return core::Error::FromErrno(errno, "poll", "");
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sigs[64];
      ssize_t n = ::read(s.wake(), sigs, sizeof sigs);
      for (ssize_t i = 0; i < n && !quit; i++) {
        if (sigs[i] == SIGWINCH) {
          size = s.size();
          quit = update(size) == Cmd::kQuit;
        } else {
          quit = true;  // interrupt, terminate or hang-up: leave cleanly
        }
      }
    }
    if (quit) break;
    // Hang-up and error also lead to the read, whose end-of-file or failure ends the loop;
    // ignored, they would make poll return at once forever.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(s.in(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return core::Error::FromErrno(errno, "read", "terminal");
      }
      if (n == 0) break;  // the terminal closed
      // One read can hold several keys. They are applied in order before the next draw, and those
      // after a quit are dropped.
      for (const KeyMsg& key : DecodeKeys(std::string_view(buf, static_cast<size_t>(n)))) {
        if (update(key) == Cmd::kQuit) {
          quit = true;
          break;
        }
      }
    }
  }
  return core::Error();
}

}  // namespace quorix::cli::tui
