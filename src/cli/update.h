// Helpers of the update command, exposed for tests.
#pragma once

#include <string>

#include "core/error.h"

namespace quorix::cli {

// `width` characters: percent*width/100 (clamped to 0..width) "#" then "-".
std::string progressBar(int percent, int width);

// Whether a failed installation is worth the "run with sudo" advice.
bool isPermissionError(const core::Error& err);

}  // namespace quorix::cli
