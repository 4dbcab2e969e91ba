#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/strings.h"
#include "quorix_version.h"

int main(int argc, char** argv) {
  quorix::cli::SetVersion(QUORIX_VERSION);
  std::vector<std::string> args(argv + 1, argv + argc);
  quorix::core::Error err = quorix::cli::Execute(args);
  if (!err.ok()) {
    // An error may quote a file name or what a server said.
    std::string message = err.message();
    if (isatty(STDERR_FILENO)) message = quorix::core::ShowControls(message);
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return 1;
  }
  return 0;
}
