// update: checks the release feed and installs a newer release over the
// running executable, reporting progress on standard output.
#include "cli/update.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "cli/commands.h"
#include "core/context.h"
#include "core/fs.h"
#include "core/strings.h"
#include "updater/updater.h"

namespace quorix::cli {

// Gives width characters in total for a width of 0 or more: 50 percent of 30 is 15 '#' and 15 '-',
// while 450 percent comes to 135 and is cut to 30. Without the two limits a negative count would
// turn into a huge unsigned length.
std::string progressBar(int percent, int width) {
  // 64-bit product: a body far larger than its announced size gives huge
  // percentages, and their product with the width must not overflow.
  int64_t filled = static_cast<int64_t>(percent) * width / 100;
  if (filled > width) filled = width;
  if (filled < 0) filled = 0;
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-');
}

// Goes by the wording of the message, so it still matches after a caller wraps the error with more
// text. Rewording those messages at their source would lose the sudo hint in runUpdate.
bool isPermissionError(const core::Error& err) {
  if (err.ok()) return false;
  std::string text = core::ToLowerASCII(err.message());
  return text.find("permission denied") != std::string::npos ||
         text.find("no write permission") != std::string::npos || text.find("access denied") != std::string::npos;
}

namespace {

void printProgress(int64_t downloaded, int64_t total) {
  // Without a known total there is no percentage to show, and the division below would be by zero.
  if (total <= 0) return;
  double percent = static_cast<double>(downloaded) / static_cast<double>(total) * 100;
  // Clamped before the conversion, which is undefined beyond int's range.
  int whole = percent >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(percent);
  // The carriage return redraws the same line. Only the bar is limited: at 150 percent it is full
  // while the number reads 150%.
  std::printf("\rDownloading [%s] %.0f%%", progressBar(whole, 30).c_str(), percent);
  std::fflush(stdout);
}

}  // namespace

core::Error runUpdate(const Args&) {
  const Flags& flags = GetFlags();
  updater::Updater u = updater::NewUpdater(Version());
  std::printf("Checking for updates...\n");
  std::fflush(stdout);

  core::Context ctx = core::Context::Background();
  core::Result<updater::CheckResult> check = u.CheckForUpdate(ctx);
  if (!check.ok()) return core::Wrap("failed to check for updates", check.error());
  std::printf("Current version: %s\n", check->current_version.c_str());
  std::printf("Latest version:  %s\n", check->latest_version.c_str());

  if (!check->update_available && !flags.update_force) {
    std::printf("\nYou are already running the latest version!\n");
    return core::Error();
  }
  // The check flag wins over force: with both set nothing is installed, and if no update is
  // available nothing more is printed.
  if (flags.update_check) {
    if (check->update_available) {
      std::printf("\nUpdate available! Run 'quorix update' to install.\n");
      std::printf("Release notes: %s\n", check->release_url.c_str());
    }
    return core::Error();
  }

  std::printf("\nDownloading update...\n");
  std::fflush(stdout);
  core::Error err = u.Update(ctx, printProgress);
  if (!err.ok()) {
    if (isPermissionError(err)) {
      core::Result<std::string> exe = u.executablePath();
      // The directory only serves the hint, so a failed path lookup falls back to "." and doesn't
      // hide the permission error.
      std::string dir = exe.ok() ? core::DirName(*exe) : ".";
      return core::Error::Format("permission denied - cannot write to %s\n\nRun with sudo: sudo quorix update",
                                 dir.c_str());
    }
    return core::Wrap("update failed", err);
  }
  // Blanks the progress line, which takes 49 columns at 100%, before the closing messages.
  std::printf("\r%s\n", std::string(60, ' ').c_str());
  std::printf("Successfully updated to %s!\n", check->latest_version.c_str());
  std::printf("Please restart quorix to use the new version.\n");
  return core::Error();
}

}  // namespace quorix::cli
