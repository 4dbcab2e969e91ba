#include "embedder/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quorix::embedder {
namespace {

using ::testing::ElementsAreArray;

core::Context Bg() { return core::Context::Background(); }

double Cosine(const Vector& a, const Vector& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return (na == 0 || nb == 0) ? 0 : dot / std::sqrt(na * nb);
}

TEST(BuiltinTokens, SplitsIdentifiersAndDropsNoise) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"parseConfigFile", {"parse", "config", "file", "parseconfigfile"}},
      {"ParseConfig", {"parse", "config", "parseconfig"}},
      {"HTTPServer", {"http", "server", "httpserver"}},
      {"getHTTPResponseCode", {"get", "http", "response", "code", "gethttpresponsecode"}},
      {"snake_case_name", {"snake", "case", "name", "snakecasename"}},
      {"SCREAMING_SNAKE", {"screaming", "snake", "screamingsnake"}},
      {"kebab-case-id", {"kebab", "case", "id", "kebabcaseid"}},
      {"utf8Decode", {"utf", "decode", "utf8decode"}},
      {"sha256sum", {"sha", "256", "sum", "sha256sum"}},
      {"__init__", {"init"}},
      {"a - b", {}},                           // a minus sign between spaces joins nothing
      {"x-ray", {"ray", "xray"}},
      {"return the value of x;", {"value"}},  // keywords, function words and single letters dropped
      {"if (err != nil) { return err }", {"err", "err"}},
      {"naïveCafé", {"naïve", "café", "naïvecafé"}},  // only ASCII is lower-cased
      {"obj.method(arg1, arg2)", {"obj", "method", "arg", "arg1", "arg", "arg2"}},
      {"", {}},
      {"\xff\xfe", {"\xff\xfe"}},
  };
  for (const Case& c : cases) EXPECT_THAT(BuiltinTokens(c.text), ElementsAreArray(c.want)) << c.text;
}

TEST(BuiltinHash, Fnv1a64KnownValues) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// The vector is part of the index format: a changed vector for the same
// text silently breaks every stored index. This pins it down bit for bit.
TEST(BuiltinEmbedder, VectorIsFixedAcrossBuilds) {
  BuiltinEmbedder e(64);
  auto v = e.Embed(Bg(), "// parseConfig reads the YAML configuration file.\nfunc parseConfig(path string) error {");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 64u);
  uint64_t h = 14695981039346656037ull;
  for (float f : *v) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int k = 0; k < 4; ++k) h = (h ^ ((bits >> (8 * k)) & 0xff)) * 1099511628211ull;
  }
  EXPECT_EQ(h, 0x94e6d18716d11a79ull) << std::hex << h;
}

TEST(BuiltinEmbedder, ContractShapes) {
  BuiltinEmbedder e(256);
  EXPECT_EQ(e.Dimensions(), 256);
  EXPECT_TRUE(e.Close().ok());

  for (const char* text : {"", "   \n\t", "the of and", "if else return"}) {
    auto v = e.Embed(Bg(), text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, Vector(256, 0.0f)) << '"' << text << '"';
  }

  auto v = e.Embed(Bg(), "open the database connection pool");
  ASSERT_TRUE(v.ok());
  double norm = 0;
  for (float f : *v) norm += double(f) * f;
  EXPECT_NEAR(norm, 1.0, 1e-6);

  std::vector<std::string> texts = {"alpha beta", "", "gamma delta", "alpha beta"};
  auto vs = e.EmbedBatch(Bg(), texts);
  ASSERT_TRUE(vs.ok());
  ASSERT_EQ(vs->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*vs)[i], *e.Embed(Bg(), texts[i])) << i;
  EXPECT_TRUE(e.EmbedBatch(Bg(), {})->empty());

  core::Context done = core::Context::WithCancel(Bg());
  done.Cancel();
  EXPECT_EQ(e.Embed(done, "x").error().message(), "context canceled");
  EXPECT_EQ(e.EmbedBatch(done, {"x"}).error().message(), "context canceled");
}

TEST(BuiltinEmbedder, SimilarityFollowsSharedVocabulary) {
  BuiltinEmbedder e(768);
  struct Case {
    const char* query;
    const char* relevant;
    const char* other;
  };
  const Case cases[] = {
      {"parse config file", "func parseConfigFile(path string) (*Config, error) {",
       "func renderTemplate(w io.Writer, name string) error {"},
      {"http server", "class HTTPServer:\n    def serve_forever(self):", "def read_csv_rows(handle):"},
      {"compute checksum", "uint32_t computeChecksum(const uint8_t* buf, size_t n);",
       "void drawWindowBorder(Window* w);"},
      // Trigrams carry word forms: "parsing" still finds parse/parser.
      {"parsing arguments", "ArgumentParser parser = new ArgumentParser(args);", "int total = a + b;"},
      // Inflections share a stem: entries/entry, queries/query.
      {"list queries and entries", "func (s *Store) entryForQuery(q Query) Entry {", "func (s *Store) Close() error {"},
  };
  for (const Case& c : cases) {
    Vector q = *e.Embed(Bg(), c.query);
    double rel = Cosine(q, *e.Embed(Bg(), c.relevant));
    double oth = Cosine(q, *e.Embed(Bg(), c.other));
    EXPECT_GT(rel, oth + 0.1) << c.query;
  }
  // Identical texts are identical vectors; a text matches itself fully.
  Vector a = *e.Embed(Bg(), "some text here");
  EXPECT_NEAR(Cosine(a, *e.Embed(Bg(), "some text here")), 1.0, 1e-6);
}

TEST(BuiltinEmbedder, RepetitionIsSublinear) {
  // Ten repetitions of one word must not outweigh a second distinct word.
  BuiltinEmbedder e(1024);
  Vector q = *e.Embed(Bg(), "socket timeout");
  std::string spam;
  for (int i = 0; i < 10; ++i) spam += "socket ";
  double spammed = Cosine(q, *e.Embed(Bg(), spam));
  double both = Cosine(q, *e.Embed(Bg(), "socket timeout handler"));
  EXPECT_GT(both, spammed);
}

}  // namespace
}  // namespace quorix::embedder
