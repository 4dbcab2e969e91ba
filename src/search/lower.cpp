#include "search/lower.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace quorix::search {

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* begin = internal::kLowerRanges;
  const auto* end = begin + internal::kLowerRangeCount;
  // First range whose upper end is at or after cp.
  const auto* r = std::lower_bound(begin, end, cp,
                                   [](const internal::LowerRange& range, char32_t c) { return range.hi < c; });
  if (r == end || cp < r->lo) return cp;
  if ((cp - r->lo) % r->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int64_t>(cp) + r->delta);
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Lower-cases eight ASCII bytes at once: a byte is upper case when adding
// (0x80 - 'A') sets its high bit and adding (0x7F - 'Z') does not. No byte
// exceeds 0x7F, so no addition carries into its neighbour.
inline uint64_t LowerASCIIWord(uint64_t w) {
  uint64_t ge_a = (w + kOnes * (0x80 - 'A')) & kHigh;
  uint64_t gt_z = (w + kOnes * (0x7F - 'Z')) & kHigh;
  return w | ((ge_a & ~gt_z) >> 2);
}

// Lower-cases n ASCII bytes from src into dst.
void LowerASCII(char* dst, const char* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w = LowerASCIIWord(w);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; i++) {
    auto b = static_cast<unsigned char>(src[i]);
    dst[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
}

// Length of the run of ASCII bytes at the start of [p, p + n).
size_t ASCIIRun(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & kHigh) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) i++;
  return i;
}

}  // namespace

void AppendLower(std::string* out, std::string_view text) {
  // Source code is mostly ASCII, which keeps its length: copy such runs a
  // word at a time and decode only the other code points.
  out->reserve(out->size() + text.size());
  const char* src = text.data();
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = ASCIIRun(src + i, n - i);
    if (run > 0) {
      size_t at = out->size();
      out->resize(at + run);
      LowerASCII(out->data() + at, src + i, run);
      i += run;
      if (i == n) break;
    }
    size_t len;
    char32_t cp = core::DecodeRune(text, i, &len);
    core::AppendUTF8(out, ToLowerRune(cp));
    i += len;
  }
}

std::string ToLower(std::string_view text) {
  std::string out;
  AppendLower(&out, text);
  return out;
}

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace quorix::search
