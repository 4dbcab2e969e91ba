// The command layer: the command tree, its flags, and the single error exit.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace quorix::cli {

// Hands the build-time version string to the command layer.
void SetVersion(const std::string& version);
const std::string& Version();

// Runs the command tree on `args` (without the program name).
core::Error Execute(const std::vector<std::string>& args);

}  // namespace quorix::cli
