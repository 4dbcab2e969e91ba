#include "mcp/fixture.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/context.h"
#include "embedder/factory.h"
#include "store/factory.h"
#include "trace/extractor.h"
#include "trace/store.h"

namespace quorix::mcp::testing {
namespace {

// Login -> checkPassword -> hashValue, called from main and from top-level
// code; the other files only give the search something to rank.
const char* const kAuth =
    "package main\n"
    "\n"
    "func Login(user string) bool {\n"
    "\treturn checkPassword(user)\n"
    "}\n"
    "\n"
    "func checkPassword(user string) bool {\n"
    "\treturn hashValue(user) != \"\"\n"
    "}\n"
    "\n"
    "func hashValue(s string) string {\n"
    "\treturn s\n"
    "}\n";

const char* const kMain =
    "package main\n"
    "\n"
    "var started = Login(\"init\")\n"
    "\n"
    "func main() {\n"
    "\tLogin(\"bob\")\n"
    "}\n";

int64_t CountLines(const std::string& s) {
  int64_t n = 1;
  for (char c : s) n += c == '\n';
  return s.empty() || s.back() != '\n' ? n : n - 1;
}

}  // namespace

IndexedProject::IndexedProject() { Build(); }

void IndexedProject::Build() {
  testutil::ProcessOptions in_project;
  in_project.cwd = dir_.path();
  auto init = testutil::RunQuorix({"init", "--yes", "--provider", "builtin"}, in_project);
  if (init.exit_code != 0) {
    ADD_FAILURE() << "quorix init failed: " << init.err;
    return;
  }
  std::vector<std::pair<std::string, std::string>> sources = {{"src/auth.go", kAuth}, {"src/main.go", kMain}};
  const char* topics[] = {"invoice totals",  "shopping cart",  "email sender",  "image resizer",
                          "rate limiter",    "cache eviction", "csv parser",    "http router",
                          "session storage", "audit logging",  "feature flags", "retry backoff"};
  for (int i = 0; i < 12; i++) {
    std::string name = "Helper" + std::to_string(i);
    sources.push_back({"pkg/helper" + std::to_string(i) + ".go",
                       "package pkg\n\n// " + std::string(topics[i]) + "\nfunc " + name + "() int {\n\treturn " +
                           std::to_string(i) + "\n}\n"});
  }

  const auto ctx = core::Context::Background();
  auto cfg = config::Load(root());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto emb = embedder::NewEmbedderFromConfig(ctx, *cfg, core::Caller::kWatch);
  ASSERT_TRUE(emb.ok()) << emb.error().message();
  auto st = store::NewStoreFromConfig(ctx, *cfg, root(), core::Caller::kWatch);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto symbols = trace::NewGOBSymbolStore(config::GetSymbolIndexPath(root()));
  const trace::RegexExtractor extractor = trace::NewRegexExtractor();

  for (const auto& [rel, content] : sources) {
    dir_.WriteFile(rel, content);
    files_.push_back(rel);
    store::Chunk chunk;
    chunk.id = rel + "_0";
    chunk.file_path = rel;
    chunk.start_line = 1;
    chunk.end_line = CountLines(content);
    chunk.content = "File: " + rel + "\n\n" + content;
    auto vec = (*emb)->Embed(ctx, chunk.content);
    ASSERT_TRUE(vec.ok()) << vec.error().message();
    chunk.vector = std::move(vec).value();
    chunk.hash = "0123456789abcdef";
    chunk.updated_at = core::Time::Now();
    ASSERT_TRUE((*st)->SaveChunks(ctx, {chunk}).ok());
    store::Document doc{rel, std::string(64, 'a'), core::Time::Now(), {chunk.id}};
    ASSERT_TRUE((*st)->SaveDocument(ctx, doc).ok());

    auto extraction = extractor.ExtractAll(ctx, rel, content);
    ASSERT_TRUE(extraction.ok());
    ASSERT_TRUE(symbols->SaveFile(ctx, rel, extraction->symbols, extraction->references).ok());
  }
  core::Error err = (*st)->Persist(ctx);
  ASSERT_TRUE(err.ok()) << err.message();
  err = symbols->Persist(ctx);
  ASSERT_TRUE(err.ok()) << err.message();
  (void)(*st)->Close();
  (void)(*emb)->Close();
}

}  // namespace quorix::mcp::testing
