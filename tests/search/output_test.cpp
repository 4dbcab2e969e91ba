/*
 * Compares the printed forms of search results byte for byte: the text listing, the full and
 * compact JSON, and the error record. One shared fixture feeds the three golden tests, so the same
 * two results can be compared across formats. The later tables vary one input at a time, using
 * Body to cut the numbered lines out of a text listing and checking the header removal, the
 * 15-line cap, the number column and the score format.
 */
#include "search/output.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/strings.h"
#include "fakes.h"

namespace quorix::search {
namespace {

// Two results: the documented login example (no trailing line feed), and a
// chunk of markup with "&", U+2028 and a broken byte, ending in a line feed.
std::vector<store::SearchResult> Fixture() {
  store::SearchResult login;
  login.chunk.id = "internal/auth/login.py_0";
  login.chunk.file_path = "internal/auth/login.py";
  login.chunk.start_line = 12;
  login.chunk.end_line = 15;
  // The content starts with a "File:" line and an empty line. The text listing drops both and
  // gives start_line to the line after them, so "def login" is 12; the JSON keeps the content
  // whole.
  login.chunk.content =
      "File: internal/auth/login.py\n\ndef login(user):\n    token = issue(user)\n    audit(user)\n    return token";
  // Has more than four decimals, so the text form rounds it to 0.8123 while the JSON form keeps
  // 0.81234.
  login.score = 0.81234f;
  store::SearchResult markup;
  markup.chunk.id = "web/a&b.html_3";
  markup.chunk.file_path = "web/a&b.html";
  markup.chunk.start_line = 998;
  markup.chunk.end_line = 1000;
  markup.chunk.content = "File: web/a&b.html\n\n<b>bold</b> & co\xE2\x80\xA8next\n\xFF tail\n";
  markup.score = 0.5f;
  return {login, markup};
}

// The listing's heading escapes the quotes and the tab but leaves the Cyrillic and accented
// letters readable.
const char* const kQuery = "say \"hi\"\tto \xD0\xBC\xD0\xB8\xD1\x80 \xC3\xA9t\xC3\xA9";  // мир été

TEST(OutputTest, TextGolden) {
  const std::string want =
      "Found 2 results for: \"say \\\"hi\\\"\\tto \xD0\xBC\xD0\xB8\xD1\x80 \xC3\xA9t\xC3\xA9\"\n"
      "\n"
      "\u2500\u2500\u2500 Result 1 (score: 0.8123) \u2500\u2500\u2500\n"
      "File: internal/auth/login.py:12-15\n"
      "\n"
      "  12 \u2502 def login(user):\n"
      "  13 \u2502     token = issue(user)\n"
      "  14 \u2502     audit(user)\n"
      "  15 \u2502     return token\n"
      "\n"
      "\u2500\u2500\u2500 Result 2 (score: 0.5000) \u2500\u2500\u2500\n"
      "File: web/a&b.html:998-1000\n"
      "\n"
      " 998 \u2502 <b>bold</b> & co\xE2\x80\xA8next\n"
      " 999 \u2502 \xFF tail\n"
      "1000 \u2502 \n"
      "\n";
  EXPECT_EQ(FormatSearchText(kQuery, Fixture()), want);
}

TEST(OutputTest, JSONGolden) {
  const std::string want = R"([
  {
    "file_path": "internal/auth/login.py",
    "start_line": 12,
    "end_line": 15,
    "score": 0.81234,
    "content": "File: internal/auth/login.py\n\ndef login(user):\n    token = issue(user)\n    audit(user)\n    return token"
  },
  {
    "file_path": "web/a\u0026b.html",
    "start_line": 998,
    "end_line": 1000,
    "score": 0.5,
    "content": "File: web/a\u0026b.html\n\n\u003cb\u003ebold\u003c/b\u003e \u0026 co\u2028next\n\ufffd tail\n"
  }
]
)";
  EXPECT_EQ(FormatSearchJSON(Fixture()), want);
}

TEST(OutputTest, CompactJSONGolden) {
  // The same records without content; the "&" in the path is still escaped.
  const std::string want = R"([
  {
    "file_path": "internal/auth/login.py",
    "start_line": 12,
    "end_line": 15,
    "score": 0.81234
  },
  {
    "file_path": "web/a\u0026b.html",
    "start_line": 998,
    "end_line": 1000,
    "score": 0.5
  }
]
)";
  EXPECT_EQ(FormatSearchCompactJSON(Fixture()), want);
}

TEST(OutputTest, EmptyResults) {
  EXPECT_EQ(FormatSearchJSON({}), "[]\n");
  EXPECT_EQ(FormatSearchCompactJSON({}), "[]\n");
  EXPECT_EQ(FormatSearchText(kQuery, {}), "No results found.\n");
  std::string mcp;
  // Unlike the Format functions, this appends the bare array with no final line feed, so a caller
  // can embed it in a larger document.
  AppendResultsJSON(&mcp, {}, true);
  EXPECT_EQ(mcp, "[]");
}

TEST(OutputTest, ErrorRecord) {
  EXPECT_EQ(FormatSearchError("Ollama returned status 500: \"<bad>\" & more"),
            "{\n  \"error\": \"Ollama returned status 500: \\\"\\u003cbad\\u003e\\\" \\u0026 more\"\n}\n");
}

// Line feeds go between the lines only, so the text has exactly count lines. With trailing_newline
// set, the formatter sees one more, empty line.
std::string Lines(int from, int count, bool trailing_newline) {
  std::string s;
  for (int i = 0; i < count; i++) {
    if (i > 0) s += "\n";
    s += "line " + std::to_string(from + i);
  }
  return trailing_newline ? s + "\n" : s;
}

// The block of one result without its two heading lines and the empty line
// after them.
std::string Body(const std::string& content, int64_t start_line) {
  store::SearchResult r;
  r.chunk.file_path = "f";
  r.chunk.start_line = start_line;
  r.chunk.content = content;
  std::string text = FormatSearchText("q", {r});
  // end_line is left at its default in Body, hence the "-0" after the start line.
  const std::string heading = "File: f:" + std::to_string(start_line) + "-0\n\n";
  size_t at = text.find(heading);
  // Without this check, npos plus the heading length would wrap round to a small offset and return
  // the wrong part of the text. The placeholder equals none of the wanted bodies, so a missing
  // heading fails the comparison.
  return at == std::string::npos ? "<no heading>" : text.substr(at + heading.size());
}

TEST(OutputTest, TextBlockLines) {
  const std::string bar = " \u2502 ";
  std::string fifteen;
  for (int i = 0; i < 15; i++) fifteen += core::Sprintf("%4d", 100 + i) + bar + "line " + std::to_string(i + 1) + "\n";
  struct Case {
    std::string name, content;
    int64_t start;
    std::string want;
  };
  // At most 15 lines are shown and the rest are counted: 40 lines leave 25, and 15 lines with a
  // final line feed count as 16 and leave 1. A header is removed only at the very start of the
  // content. A header alone leaves no numbered line, while empty content still gives one.
  const Case cases[] = {
      {"40 lines after the header", "File: f\n\n" + Lines(1, 40, false), 100,
       fifteen + "     \u2502 ... (25 more lines)\n\n"},
      {"exactly 15 lines", "File: f\n\n" + Lines(1, 15, false), 100, fifteen + "\n"},
      {"15 lines and a line feed", "File: f\n\n" + Lines(1, 15, true), 100,
       fifteen + "     \u2502 ... (1 more lines)\n\n"},
      {"no header", "line 1\nline 2", 7, "   7" + bar + "line 1\n   8" + bar + "line 2\n\n"},
      {"header only", "File: f", 3, "\n"},
      {"header and one empty line", "File: f\n", 3, "\n"},
      {"empty content", "", 5, "   5" + bar + "\n\n"},
      {"header not at the start", "x\nFile: f\n\ny", 1,
       "   1" + bar + "x\n   2" + bar + "File: f\n   3" + bar + "\n   4" + bar + "y\n\n"},
      {"wide line numbers", "File: f\n\na\nb", 99999, "99999" + bar + "a\n100000" + bar + "b\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.content, c.start), c.want) << c.name;
}

TEST(OutputTest, ScoreForms) {
  struct Case {
    float score;
    std::string want;
  };
  // The float nearest to 0.99995 lies slightly below it, so it rounds down to 0.9999 and not up to
  // 1.0000. NaN and +Inf are fixed spellings that differ from printf's nan and inf.
  const Case cases[] = {{0.81234f, "0.8123"}, {1, "1.0000"}, {0.00004f, "0.0000"}, {-0.25f, "-0.2500"},
                        {0.99995f, "0.9999"}, {NAN, "NaN"},  {INFINITY, "+Inf"}};
  for (const auto& c : cases) {
    store::SearchResult r;
    r.score = c.score;
    std::string text = FormatSearchText("q", {r});
    // The surrounding "(score: " and ")" make this match the whole number, so extra digits or a
    // lost sign would fail.
    EXPECT_NE(text.find("(score: " + c.want + ")"), std::string::npos) << c.want << " in " << text;
  }
}

}  // namespace
}  // namespace quorix::search
