#include "search/lower.h"

#include <gtest/gtest.h>

namespace quorix::search {
namespace {

TEST(LowerTest, MapsCodePointByCodePoint) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, WORLD 123 @[`{", "hello, world 123 @[`{"},
      // Long ASCII runs go through the word-at-a-time path; the bytes
      // around 'A'..'Z' ('@', '[') must stay as they are.
      {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[@abcdefghijklmnopqrstuvwxyz[",
       "@abcdefghijklmnopqrstuvwxyz[@abcdefghijklmnopqrstuvwxyz["},
      {"\xC3\x80\xC3\x89\xC3\x96\xC3\x98\xC3\x9E \xC3\x97\xC3\x9F\xC3\xBF",  // ÀÉÖØÞ ×ßÿ
       "\xC3\xA0\xC3\xA9\xC3\xB6\xC3\xB8\xC3\xBE \xC3\x97\xC3\x9F\xC3\xBF"},  // àéöøþ ×ßÿ
      {"\xC4\x80\xC5\x81\xC5\xB8\xC5\xBD", "\xC4\x81\xC5\x82\xC3\xBF\xC5\xBE"},  // ĀŁŸŽ -> āłÿž
      {"\xC4\xB0", "i"},                                  // İ: simple mapping, one byte shorter
      {"\xE2\x84\xAA", "k"},                              // KELVIN SIGN
      {"\xC8\xBA", "\xE2\xB1\xA5"},                       // Ⱥ grows to three bytes
      {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",  // ΣΊΣΥΦΟΣ
       "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x83"},  // σίσυφοσ (no final-sigma rule)
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\x92\xD0\x95\xD0\xA2 \xD0\x81\xD0\x8F",  // ПриВЕТ ЁЏ
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91\xD1\x9F"},
      {"\xD4\xB1", "\xD5\xA1"},                           // Armenian Ա -> ա
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},           // Deseret 𐐀 -> 𐐨
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case
      {"A\xFFZ\xC3", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},       // broken bytes become U+FFFD
      {"\xC3\x89" "ABCDEFGHIJ", "\xC3\xA9" "abcdefghij"},  // ASCII run after a non-ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << "input: " << c.in;
}

TEST(LowerTest, AppendKeepsWhatIsThere) {
  std::string out = "X";
  AppendLower(&out, "YZ");
  EXPECT_EQ(out, "Xyz");
}

TEST(LowerTest, RangeTableIsSortedAndDisjoint) {
  ASSERT_GT(internal::kLowerRangeCount, 100u);
  for (size_t i = 0; i < internal::kLowerRangeCount; i++) {
    const auto& r = internal::kLowerRanges[i];
    EXPECT_LE(r.lo, r.hi) << i;
    EXPECT_TRUE(r.stride == 1 || r.stride == 2) << i;
    EXPECT_EQ((r.hi - r.lo) % r.stride, 0u) << i;
    EXPECT_GE(r.lo, 0x80u) << i;
    if (i > 0) { EXPECT_LT(internal::kLowerRanges[i - 1].hi, r.lo) << i; }
  }
}

TEST(LowerTest, ToLowerRuneLeavesUnmappedAlone) {
  // 0x101 lies inside the stride-2 range starting at 0x100 but is already
  // lower case.
  EXPECT_EQ(ToLowerRune(0x100), 0x101u);
  EXPECT_EQ(ToLowerRune(0x101), 0x101u);
  EXPECT_EQ(ToLowerRune(0x10FFFF), 0x10FFFFu);
  EXPECT_EQ(ToLowerRune(0), 0u);
}

TEST(LowerTest, UnicodeSpace) {
  for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                      U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << static_cast<uint32_t>(cp);
  }
  for (char32_t cp : {U'a', U'_', U'\0', U'\u200B', U'\u00AD', U'\uFEFF', U'\u1FFF', U'\u200B'}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace quorix::search
