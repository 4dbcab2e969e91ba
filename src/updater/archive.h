// File-level helpers of the updater: SHA-256 of a file and extraction of one
// named executable from a release archive.
#pragma once

#include <string>

#include "core/error.h"

namespace quorix::updater {

// 64 lower-case hexadecimal digits.
core::Result<std::string> sha256FileHex(const std::string& path);

// Writes the first regular-file entry whose full name, or whose last path
// element, is `binary_name` to <target_dir>/<binary_name> (mode 0755) and
// returns that path. The output name never comes from the archive.
core::Result<std::string> extractZip(const std::string& archive_path, const std::string& target_dir,
                                     const std::string& binary_name);
core::Result<std::string> extractTarGz(const std::string& archive_path, const std::string& target_dir,
                                       const std::string& binary_name);

}  // namespace quorix::updater
