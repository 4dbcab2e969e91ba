// A chunk as the store tests use it: every field set, the values derived
// from the file and the chunk's index so that mix-ups show.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "store/store.h"

namespace quorix::store::testing {

// `nsec` is the fraction of its time; a store that keeps whole seconds
// (or microseconds) only is tested with one it can hold.
inline Chunk MakeChunk(const std::string& file, int index, std::vector<float> vec, int32_t nsec = 123456789) {
  Chunk c;
  c.id = file + "_" + std::to_string(index);
  c.file_path = file;
  c.start_line = index * 10 + 1;
  c.end_line = index * 10 + 12;
  c.content = "File: " + file + "\n\nline " + std::to_string(index);
  c.vector = std::move(vec);
  c.hash = "0123456789abcdef";
  c.updated_at = core::Time::FromUnixWithOffset(1700000000 + index, nsec, 7200);
  return c;
}

}  // namespace quorix::store::testing
