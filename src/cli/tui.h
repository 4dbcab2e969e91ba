// A small terminal UI layer: styled text (bold, 256-colour foreground and
// background, rounded border, padding), key decoding, and an event loop that
// runs a model in the alternate screen with the terminal in raw mode. The
// terminal is restored on every way out: a normal quit, an error, a
// terminating signal, and a crash.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quorix::cli::tui {

// A key press, named "up", "down", "left", "right", "enter", "esc", "tab",
// "backspace", "home", "end", "pgup", "pgdown", "delete", "space",
// "ctrl+<letter>", "alt+<key>", or the character itself ("q", "k", "é").
struct KeyMsg {
  std::string name;
};

// The terminal's size in cells; sent once at start and on every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

using Msg = std::variant<KeyMsg, WindowSizeMsg>;

enum class Cmd { kNone, kQuit };

// Text attributes; -1 leaves a colour unset. Render applies them to every
// line of the text, then the padding, then the border.
struct Style {
  bool bold = false;
  int fg = -1;
  int bg = -1;
  bool rounded_border = false;
  int border_fg = -1;
  int pad_top = 0, pad_right = 0, pad_bottom = 0, pad_left = 0;

  std::string Render(std::string_view text) const;
};

// Cells taken by `text` on screen: escape sequences and combining marks
// count 0, East Asian wide characters and emoji 2, every other code point 1.
size_t VisibleWidth(std::string_view text);
std::string StripANSI(std::string_view text);
// Text safe to show: tabs become 4 spaces, other control characters "?"
// (core::ShowControls). Keeps what a file holds from moving the cursor or
// changing colours.
std::string Printable(std::string_view text);

// Writes a text report to standard output. When that is a terminal, the
// text goes through core::ShowControls first: reports quote file names and
// contents, which may hold escape sequences. Piped output keeps every byte.
void PrintText(std::string_view text);

// Splits what the terminal sent into key messages, in order. Unknown escape
// sequences are dropped whole.
std::vector<KeyMsg> DecodeKeys(std::string_view bytes);

// Runs the event loop on the controlling terminal until `update` returns
// kQuit or a terminating signal (interrupt, terminate, hang-up) arrives.
// `view` gives the whole screen after every message.
core::Error RunProgram(const std::function<Cmd(const Msg&)>& update, const std::function<std::string()>& view);

}  // namespace quorix::cli::tui
