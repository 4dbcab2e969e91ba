#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "quorix_version.h"

int main(int argc, char** argv) {
  quorix::cli::SetVersion(QUORIX_VERSION);
  std::vector<std::string> args(argv + 1, argv + argc);
  quorix::core::Error err = quorix::cli::Execute(args);
  if (!err.ok()) {
    std::fprintf(stderr, "Error: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
