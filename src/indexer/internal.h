// File-system and hashing helpers shared by the ignore matcher, the scanner
// and the chunker. Not part of the package's public surface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorix::indexer::internal {

enum class EntryType { kDirectory, kRegular, kSymlink, kOther };

struct WalkEntry {
  std::string rel;   // relative to the walk's root, "/"-separated
  std::string full;  // root joined with rel
  std::string name;  // last element of rel
  EntryType type;    // of the entry itself: symbolic links are not followed
};

// Visits every entry below `root` depth first, the entries of each directory
// in byte-wise lexical order of their names. Symbolic links are reported as
// such and never followed, so a link loop cannot trap the walk. Entries that
// vanish or cannot be examined, and directories that cannot be listed, are
// passed over. For a directory, `visit` returns whether to enter it; for
// other entries the return value is ignored. The root itself is not visited.
void WalkTree(const std::string& root, const std::function<bool(const WalkEntry&)>& visit);

// The outcome of reading a file that is expected to be a regular file.
struct FileRead {
  bool not_regular = false;  // a FIFO, socket or device: never opened for reading
  bool too_large = false;    // larger than the limit (content left empty)
  int64_t mod_time = 0;      // whole seconds since the Unix epoch
  int64_t change_time = 0;   // the same for the last status change (ctime)
  std::string content;
};

// Reads the file at `path` (following symbolic links) when it is a regular
// file of at most `limit` bytes. The open never blocks (a FIFO under a
// source-file name must not hang a scan), and the read stops after `limit`
// + 1 bytes, so a file that grows while it is read is reported as too large
// instead of being loaded whole. A directory gives "read <path>: is a
// directory"; open, stat and read failures give the OS error.
core::Result<FileRead> ReadRegularFile(const std::string& path, int64_t limit);

using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest Sha256(std::string_view data);
// Lower-case hexadecimal of the first `n` bytes of the digest.
std::string HexPrefix(const Sha256Digest& digest, size_t n);

}  // namespace quorix::indexer::internal
