// Unicode lower-casing and white space for the text search. The mapping is
// the simple one (one code point to one code point) for every script
// Unicode knows, generated into lower_table.cpp by
// scripts/gen_lower_table.py; we carry our own table instead of linking a
// full internationalisation library because the text search needs nothing
// else from one and lower-cases every chunk of the index on each hybrid query,
// so the common ASCII case must stay a few instructions per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorix::search {

// The simple lower-case mapping of one code point (itself when it has none).
char32_t ToLowerRune(char32_t cp);

// Appends `text` lower-cased code point by code point. Bytes that are not
// valid UTF-8 are written as U+FFFD, so a query and a content holding the
// same broken bytes still compare equal after lower-casing.
void AppendLower(std::string* out, std::string_view text);
std::string ToLower(std::string_view text);

// Unicode white space as the tokenizer splits on it: the ASCII controls
// \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t cp);

namespace internal {

// Every stride-th code point from lo to hi maps to itself plus delta. Ranges
// are sorted and do not overlap; with stride 2 the code points in between
// belong to no range.
struct LowerRange {
  uint32_t lo;
  uint32_t hi;
  uint32_t stride;
  int32_t delta;
};

extern const LowerRange kLowerRanges[];
extern const size_t kLowerRangeCount;

}  // namespace internal
}  // namespace quorix::search
