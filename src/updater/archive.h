// File-level helpers of the updater: SHA-256 of a file and extraction of one
// named executable from a release archive.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace quorix::updater {

// 64 lower-case hexadecimal digits.
core::Result<std::string> sha256FileHex(const std::string& path);

// Writes the first regular-file entry whose full name, or whose last path
// element, is `binary_name` to <target_dir>/<binary_name> (mode 0755) and
// returns that path. The output name never comes from the archive.
// An entry larger than `max_bytes` (by its header or by the bytes it
// really holds) fails with "<binary_name> in archive is larger than <n>
// bytes"; no more than `max_bytes` are written, and the partial file is
// removed. A small archive can expand to any size, so the bound is what
// keeps a hostile release from filling the disk.
core::Result<std::string> extractZip(const std::string& archive_path, const std::string& target_dir,
                                     const std::string& binary_name, int64_t max_bytes);
core::Result<std::string> extractTarGz(const std::string& archive_path, const std::string& target_dir,
                                       const std::string& binary_name, int64_t max_bytes);

}  // namespace quorix::updater
