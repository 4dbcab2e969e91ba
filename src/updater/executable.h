// Recognises the executable formats of the platforms releases are built for,
// so that a release archive whose entry is anything else (an empty file, a
// text file, a build for another machine) is never installed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorix::updater {

// Whether `head`, the first bytes of a file (4096 suffice), begins an
// executable that runs on `os`/`arch` (the identifiers of asset names):
// ELF on linux, Mach-O on darwin, PE on windows, each for that machine.
bool isExecutableFor(std::string_view head, const std::string& os, const std::string& arch);

// Checks the file at `path`: not empty, and an executable for os/arch.
// Errors read "<name> in archive is empty" and "<name> in archive is not an
// executable for <os>/<arch>", with `name` the file's base name.
core::Error checkExecutable(const std::string& path, const std::string& os, const std::string& arch);

}  // namespace quorix::updater
