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

// FNV-1a 64 over the bytes of the floats.
uint64_t VectorHash(const Vector& v) {
  uint64_t h = 14695981039346656037ull;
  for (float f : v) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int k = 0; k < 4; ++k) h = (h ^ ((bits >> (8 * k)) & 0xff)) * 1099511628211ull;
  }
  return h;
}

// The vector is part of the index format: a changed vector for the same
// text silently breaks every stored index. This pins each model down bit
// for bit, for a query and for a chunk as the indexer writes it.
TEST(BuiltinEmbedder, VectorIsFixedAcrossBuilds) {
  const std::string query = "// parseConfig reads the YAML configuration file.\nfunc parseConfig(path string) error {";
  const std::string chunk = "File: internal/config/loader.go\n\n" + query;
  struct Case {
    BuiltinModel model;
    const std::string* text;
    uint64_t want;
  };
  const Case cases[] = {
      {BuiltinModel::kHashV1, &query, 0x94e6d18716d11a79ull},
      {BuiltinModel::kHashV1, &chunk, 0x010a772045abe662ull},
      {BuiltinModel::kHashV2, &query, 0x2514a1ab2373f576ull},
      {BuiltinModel::kHashV2, &chunk, 0xa1edd1627b6d8b49ull},
  };
  for (const Case& c : cases) {
    auto v = BuiltinEmbedder(64, c.model).Embed(Bg(), *c.text);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->size(), 64u);
    EXPECT_EQ(VectorHash(*v), c.want) << static_cast<int>(c.model) << " " << *c.text << " " << std::hex
                                      << VectorHash(*v);
  }
}

TEST(BuiltinEmbedder, ModelNames) {
  EXPECT_EQ(*ParseBuiltinModel(""), BuiltinModel::kHashV1);
  EXPECT_EQ(*ParseBuiltinModel("hash-v1"), BuiltinModel::kHashV1);
  EXPECT_EQ(*ParseBuiltinModel("hash-v2"), BuiltinModel::kHashV2);
  EXPECT_EQ(ParseBuiltinModel("hash-v2 ").error().message(),
            "unknown model for the builtin embedder: \"hash-v2 \" (known models: hash-v1, hash-v2)");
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

// hash-v2 reads the "File: " header the indexer puts on every chunk: the
// path is no body text, bucket 0 carries the length pivot.
TEST(BuiltinEmbedderV2, ReadsTheChunkHeader) {
  BuiltinEmbedder e(4096, BuiltinModel::kHashV2);
  struct Case {
    const char* text;
    bool chunk;
  };
  const Case cases[] = {
      {"File: src/a.py\n\nvalue", true},
      {"File: a.py\n\n", true},  // a header alone is still a chunk
      {"File: win\\dir\\a.cs\n\nvalue", true},
      {"open the file value", false},
      {"File: a.py\nvalue", false},  // no blank line: not the indexer's header
      {"file: a.py\n\nvalue", false},
      {"File: a.py", false},
  };
  for (const Case& c : cases) {
    Vector v = *e.Embed(Bg(), c.text);
    EXPECT_EQ(v[0] > 0, c.chunk) << c.text;
  }
  // Neither the word "File" nor the extension is a feature; the directories
  // and the file name are.
  Vector chunk = *e.Embed(Bg(), "File: src/net/pool.py\n\nvalue");
  EXPECT_EQ(Cosine(*e.Embed(Bg(), "file py"), chunk), 0.0);
  EXPECT_GT(Cosine(*e.Embed(Bg(), "pool"), chunk), 0.0);
  EXPECT_GT(Cosine(*e.Embed(Bg(), "net"), chunk), 0.0);
  EXPECT_GT(Cosine(*e.Embed(Bg(), "pool"), chunk), Cosine(*e.Embed(Bg(), "net"), chunk));
  // With a blank body the chunk is its pivot alone: like nothing else.
  EXPECT_EQ(Cosine(*e.Embed(Bg(), "anything"), *e.Embed(Bg(), "File: x.txt\n\n;;")), 0.0);
}

// The two faults hash-v2 removes, each shown on hash-v1 first.
TEST(BuiltinEmbedderV2, RanksTheNamedFileAndFullChunksFirst) {
  std::string body;
  for (int i = 0; i < 12; ++i) {
    body += "    def render_" + std::to_string(i) + "(self, record, indent=None):\n";
    body += "        fields = self.collect(record, depth=" + std::to_string(i) + ")\n";
    body += "        return self.encoder.encode(fields, sort_keys=True)\n\n";
  }
  struct Case {
    const char* what;
    std::string query, relevant, other;
  };
  const Case cases[] = {
      // The file named like the query outranks a short chunk that uses the name.
      {"named file", "JsonFormatter",
       "File: logging/formatters/json_formatter.py\n\nclass JsonFormatter(Formatter):\n" + body,
       "File: logging/setup.py\n\nhandler.setFormatter(JsonFormatter())\n"},
      // A full chunk with both words outranks a file's short tail with one.
      {"short chunk", "retry timeout",
       "File: net/client.py\n\n" + body + "    def send(self, request, timeout=30, retry=3):\n",
       "File: net/pool.py\n\n        timeout\n"},
  };
  BuiltinEmbedder v1(768, BuiltinModel::kHashV1), v2(768, BuiltinModel::kHashV2);
  for (const Case& c : cases) {
    auto margin = [&](BuiltinEmbedder& e) {
      Vector q = *e.Embed(Bg(), c.query);
      return Cosine(q, *e.Embed(Bg(), c.relevant)) - Cosine(q, *e.Embed(Bg(), c.other));
    };
    EXPECT_LT(margin(v1), 0) << c.what;
    EXPECT_GT(margin(v2), 0.02) << c.what;
  }
}

// hash-v2 matches names as wholes: the file (or directory) named exactly
// like a query's word, and the chunk that defines it, outrank files and
// chunks that merely share a part of the name or use it. (Each case ranks the other way round
// without names.)
TEST(BuiltinEmbedderV2, MatchesNamesAsWholes) {
  struct Case {
    const char* what;
    const char* query;
    const char* relevant;
    const char* other;
  };
  const Case cases[] = {
      {"file name and definition", "Transaction",
       "File: core/Transaction.kt\n\nopen class Transaction(val manager: TransactionManager) {\n"
       "    fun commit() = manager.commit(this)\n}\n",
       "File: core/transactions/TransactionManager.kt\n\nclass TransactionManager(val db: Database) {\n"
       "    fun newTransaction(): Transaction = Transaction(this)\n"
       "    fun commit(transaction: Transaction) = transaction.flush()\n}\n"},
      {"directory", "Queue",
       "File: src/Illuminate/Queue/Worker.php\n\nclass Worker\n{\n"
       "    public function daemon($connectionName, $queue, WorkerOptions $options)\n"
       "    {\n        $this->listenForSignals();\n    }\n}\n",
       "File: src/Illuminate/Bus/Dispatcher.php\n\nclass Dispatcher\n{\n    // pushes the command onto the queue\n"
       "    public function dispatchToQueue($command)\n    {\n"
       "        $queue = $this->queueResolver($command->connection);\n    }\n}\n"},
      {"definition", "FromRequest",
       "File: extract/mod.rs\n\npub trait FromRequest<S>: Sized {\n    type Rejection;\n}\n",
       "File: routing/handler.rs\n\n// extractors implement FromRequest\n"
       "fn call(req: Request) -> Response { handle(req) }\n"},
      {"definition after two definition words", "Point",
       "File: geo/shapes.kt\n\ndata class Point(val x: Int, val y: Int)\n",
       "File: geo/draw.kt\n\nfun draw(p: Point) = canvas.plot(p.x, p.y)\n"},
      {"last link of a dotted name", "Query", "File: lib/ecto/q.ex\n\ndefmodule Ecto.Query do\n  @moduledoc false\nend\n",
       "File: lib/ecto/repo.ex\n\n  def all(query, opts), do: run(query, opts)\n  def one(query), do: run(query)\n"},
  };
  BuiltinEmbedder e(768, BuiltinModel::kHashV2);
  for (const Case& c : cases) {
    Vector q = *e.Embed(Bg(), c.query);
    EXPECT_GT(Cosine(q, *e.Embed(Bg(), c.relevant)), Cosine(q, *e.Embed(Bg(), c.other)) + 0.02) << c.what;
  }
  // A defined name follows its definition word after blanks only, and stop
  // words are no names: none of these defines "value".
  Vector q = *e.Embed(Bg(), "Value");
  const double plain = Cosine(q, *e.Embed(Bg(), "File: a.py\n\nx = value\n"));
  for (const char* text : {"File: a.py\n\nclass\nvalue\n", "File: a.py\n\nclass(value)\n",
                           "File: a.py\n\nthe type of value\n"}) {
    EXPECT_NEAR(Cosine(q, *e.Embed(Bg(), text)), plain, 0.01) << text;
  }
  EXPECT_GT(Cosine(q, *e.Embed(Bg(), "File: a.py\n\nclass Value:\n")), 2 * plain);
}

}  // namespace
}  // namespace quorix::embedder
