#include "indexer/indexer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "indexer/log_capture.h"
#include "testutil/testutil.h"

namespace quorix::indexer {
namespace {

using core::Error;
using testutil::TempDir;

// An in-memory store with one injectable failure per operation.
class FakeStore : public store::VectorStore {
 public:
  std::map<std::string, store::Chunk> chunks;
  std::map<std::string, store::Document> docs;
  std::map<std::string, Error> fail;  // operation name -> error to return
  std::string fail_path;              // when set, failures apply to this path only
  std::vector<std::string> calls;     // "Op path" in call order

  Error Maybe(const std::string& op, const std::string& path) {
    calls.push_back(op + " " + path);
    auto it = fail.find(op);
    if (it == fail.end() || (!fail_path.empty() && path != fail_path)) return {};
    return it->second;
  }

  Error SaveChunks(const core::Context&, const std::vector<store::Chunk>& cs) override {
    if (Error e = Maybe("SaveChunks", cs.empty() ? "" : cs[0].file_path); !e.ok()) return e;
    for (const auto& c : cs) chunks[c.id] = c;
    return {};
  }
  Error DeleteByFile(const core::Context&, const std::string& path) override {
    if (Error e = Maybe("DeleteByFile", path); !e.ok()) return e;
    for (auto it = chunks.begin(); it != chunks.end();) {
      it = it->second.file_path == path ? chunks.erase(it) : std::next(it);
    }
    return {};
  }
  core::Result<std::vector<store::SearchResult>> Search(const core::Context&, const std::vector<float>&,
                                                        int64_t) override {
    return std::vector<store::SearchResult>{};
  }
  core::Result<std::optional<store::Document>> GetDocument(const core::Context&, const std::string& path) override {
    if (Error e = Maybe("GetDocument", path); !e.ok()) return e;
    auto it = docs.find(path);
    if (it == docs.end()) return std::optional<store::Document>();
    return std::optional<store::Document>(it->second);
  }
  Error SaveDocument(const core::Context&, const store::Document& doc) override {
    if (Error e = Maybe("SaveDocument", doc.path); !e.ok()) return e;
    docs[doc.path] = doc;
    return {};
  }
  Error DeleteDocument(const core::Context&, const std::string& path) override {
    if (Error e = Maybe("DeleteDocument", path); !e.ok()) return e;
    docs.erase(path);
    return {};
  }
  core::Result<std::vector<std::string>> ListDocuments(const core::Context&) override {
    if (Error e = Maybe("ListDocuments", ""); !e.ok()) return e;
    std::vector<std::string> out;
    for (const auto& [p, d] : docs) out.push_back(p);
    return out;
  }
  Error Load(const core::Context&) override { return {}; }
  Error Persist(const core::Context&) override { return {}; }
  Error Close() override { return {}; }
  core::Result<store::IndexStats> GetStats(const core::Context&) override { return store::IndexStats{}; }
  core::Result<std::vector<store::FileStats>> ListFilesWithStats(const core::Context&) override {
    return std::vector<store::FileStats>{};
  }
  core::Result<std::vector<store::Chunk>> GetChunksForFile(const core::Context&, const std::string& path) override {
    std::vector<store::Chunk> out;
    for (const auto& [id, c] : chunks) {
      if (c.file_path == path) out.push_back(c);
    }
    return out;
  }
  core::Result<std::vector<store::Chunk>> GetAllChunks(const core::Context&) override {
    std::vector<store::Chunk> out;
    for (const auto& [id, c] : chunks) out.push_back(c);
    return out;
  }
};

// Embeds a text as {length, 1}; can fail or return too few vectors.
class FakeEmbedder : public embedder::Embedder {
 public:
  Error fail;
  bool short_result = false;
  int batches = 0;
  std::vector<std::string> texts;

  core::Result<embedder::Vector> Embed(const core::Context&, const std::string& text) override {
    return embedder::Vector{static_cast<float>(text.size()), 1};
  }
  core::Result<std::vector<embedder::Vector>> EmbedBatch(const core::Context& ctx,
                                                         const std::vector<std::string>& in) override {
    batches++;
    if (!fail.ok()) return fail;
    std::vector<embedder::Vector> out;
    for (const auto& t : in) {
      texts.push_back(t);
      out.push_back(*Embed(ctx, t));
    }
    if (short_result) out.pop_back();
    return out;
  }
  int Dimensions() const override { return 2; }
  Error Close() override { return {}; }
};

constexpr int64_t kT0 = 1700000000;  // modification time given to the fixture files

class IndexerTest : public ::testing::Test {
 protected:
  void Write(const std::string& rel, const std::string& content, int64_t mtime = kT0, long nsec = 0) {
    dir_.WriteFile(rel, content);
    SetMtime(rel, mtime, nsec);
  }
  void SetMtime(const std::string& rel, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.Path(rel).c_str(), ts, 0), 0);
  }
  Indexer Make(core::Time last = {}, const std::vector<std::string>& ignore = {".quorix"}) {
    auto m = NewIgnoreMatcher(dir_.path(), ignore, "");
    EXPECT_TRUE(m.ok());
    return NewIndexer(dir_.path(), &store_, &emb_, NewChunker(512, 50), NewScanner(dir_.path(), *m), last);
  }
  IndexStats Run(Indexer& ix, std::vector<std::string>* progress = nullptr) {
    auto r = ix.IndexAllWithProgress(core::Context::Background(),
                                     [&](int64_t cur, int64_t total, const std::string& path) {
                                       if (progress) {
                                         progress->push_back(std::to_string(cur) + "/" + std::to_string(total) +
                                                             " " + path);
                                       }
                                     });
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : IndexStats{};
  }
  void Fixture() {
    Write("a.go", "package a\n");
    Write("src/b.py", std::string(3000, 'x') + "\n");
    Write("web/app.min.js", "x");
    Write("notes.bin.txt", std::string("\0\0", 2));
  }

  TempDir dir_;
  FakeStore store_;
  FakeEmbedder emb_;
};

TEST_F(IndexerTest, FirstRunIndexesEverything) {
  Fixture();
  Indexer ix = Make();
  std::vector<std::string> progress;
  IndexStats st = Run(ix, &progress);
  EXPECT_EQ(st.files_indexed, 2);
  EXPECT_EQ(st.files_skipped, 1);  // the minified file
  EXPECT_EQ(st.files_removed, 0);
  EXPECT_EQ(st.chunks_created, 1 + 3);
  EXPECT_GT(st.duration.count(), 0);
  EXPECT_EQ(progress, (std::vector<std::string>{"1/2 a.go", "2/2 src/b.py"}));
  EXPECT_EQ(emb_.batches, 2);

  ASSERT_EQ(store_.docs.count("src/b.py"), 1u);
  const store::Document& doc = store_.docs["src/b.py"];
  EXPECT_EQ(doc.hash, sha256Hex(std::string(3000, 'x') + "\n"));
  EXPECT_EQ(doc.mod_time.Unix(), kT0);
  EXPECT_EQ(doc.chunk_ids, (std::vector<std::string>{"src/b.py_0", "src/b.py_1", "src/b.py_2"}));

  const store::Chunk& c0 = store_.chunks["src/b.py_0"];
  EXPECT_EQ(c0.content, "File: src/b.py\n\n" + std::string(2048, 'x'));
  EXPECT_EQ(c0.vector, (std::vector<float>{static_cast<float>(c0.content.size()), 1}));
  EXPECT_EQ(c0.start_line, 1);
  EXPECT_EQ(c0.end_line, 1);
  EXPECT_EQ(c0.hash.size(), 16u);
  EXPECT_FALSE(c0.updated_at.IsZero());
  EXPECT_EQ(c0.updated_at, store_.chunks["src/b.py_2"].updated_at);
  EXPECT_EQ(store_.chunks["a.go_0"].content, "File: a.go\n\npackage a\n");
}

TEST_F(IndexerTest, UnchangedFilesWithZeroLastIndexTime) {
  Fixture();
  Indexer ix = Make();
  Run(ix);
  emb_.batches = 0;
  std::vector<std::string> progress;
  IndexStats st = Run(ix, &progress);
  EXPECT_EQ(st.files_indexed, 0);
  EXPECT_EQ(st.files_removed, 0);
  EXPECT_EQ(st.files_skipped, 1);
  EXPECT_EQ(st.chunks_created, 0);
  EXPECT_EQ(emb_.batches, 0);
  EXPECT_EQ(progress.size(), 2u);
}

TEST_F(IndexerTest, ModificationTimeShortcutSkipsWithoutStoreLookup) {
  Fixture();
  Indexer first = Make();
  Run(first);
  store_.calls.clear();
  emb_.batches = 0;

  // Files of seconds before the last run are skipped unseen.
  testutil::WaitForNextSecond();
  Indexer ix = Make(core::Time::Now());
  std::vector<std::string> progress;
  IndexStats st = Run(ix, &progress);
  EXPECT_EQ(st.files_skipped, 1 + 2);
  EXPECT_EQ(st.files_indexed, 0);
  EXPECT_EQ(st.files_removed, 0);
  EXPECT_EQ(emb_.batches, 0);
  EXPECT_EQ(store_.calls, (std::vector<std::string>{"ListDocuments "}));
  EXPECT_EQ(progress.size(), 2u);

  // A file modified after the last run is looked up and re-indexed.
  Write("a.go", "package a // changed\n", kT0 + 11);
  st = Run(ix);
  EXPECT_EQ(st.files_indexed, 1);
  EXPECT_EQ(store_.chunks["a.go_0"].content, "File: a.go\n\npackage a // changed\n");
}

// File times have whole seconds: a file of the last run's own second may
// have been written after that run read it (index, edit, index again within
// a second), so it is compared by content, never skipped by time.
TEST_F(IndexerTest, FileOfTheLastRunsSecondIsComparedByContent) {
  Fixture();
  Write("same-second.go", "package s\n");
  Indexer first = Make();
  Run(first);
  emb_.batches = 0;

  // Rewritten in the second in which the last run started, after it.
  Write("same-second.go", "package s // edited\n", core::Time::Now().Unix());
  struct stat st;
  ASSERT_EQ(stat(dir_.Path("same-second.go").c_str(), &st), 0);
  testutil::WaitForNextSecond();  // the last run's time is then in the past
  Indexer ix = Make(core::Time::FromUnix(st.st_ctim.tv_sec, 999999999));
  IndexStats st1 = Run(ix);
  EXPECT_EQ(st1.files_indexed, 1);
  EXPECT_EQ(store_.chunks["same-second.go_0"].content, "File: same-second.go\n\npackage s // edited\n");

  // Unchanged, it is looked up and left alone: nothing is embedded.
  emb_.batches = 0;
  IndexStats st2 = Run(ix);
  EXPECT_EQ(st2.files_indexed, 0);
  EXPECT_EQ(emb_.batches, 0);
}

// File times come from a coarse clock that lags by up to a tick, so a file
// written just after a run that started at the very top of a second can be
// stamped in the second before: such a run does not vouch for that second.
TEST_F(IndexerTest, ARunAtTheTopOfASecondVouchesOnlyForEarlierSeconds) {
  Fixture();
  Indexer first = Make();
  Run(first);
  dir_.WriteFile("a.go", "package a // edited as the run started\n");
  struct stat st;
  ASSERT_EQ(stat(dir_.Path("a.go").c_str(), &st), 0);
  const int64_t stamped = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  testutil::WaitForNextSecond();  // both runs' times are then in the past

  Indexer top = Make(core::Time::FromUnix(stamped + 1, 10 * 1000 * 1000));
  IndexStats at_top = Run(top);
  EXPECT_EQ(at_top.files_indexed, 1);
  EXPECT_EQ(at_top.files_skipped, 1);  // the minified file only
  EXPECT_EQ(store_.chunks["a.go_0"].content, "File: a.go\n\npackage a // edited as the run started\n");

  Indexer later = Make(core::Time::FromUnix(stamped + 1, 80 * 1000 * 1000));
  EXPECT_EQ(Run(later).files_skipped, 1 + 2);
}

// Times that vouch for nothing: a file put back with an older modification
// time after the last run (cp -p, rsync -a, tar x of a backup; its status
// change time, which no tool can set back, says it changed), and a recorded
// time in the future (a clock that ran ahead, a project copied from such a
// machine), which would hide every edit until then.
TEST_F(IndexerTest, TimesThatVouchForNothingLeaveTheFileToItsContent) {
  const int64_t now = core::Time::Now().Unix();
  struct Case {
    const char* name;
    int64_t mtime;
    core::Time last;
  } cases[] = {
      {"restored from a backup", kT0 - 86400, core::Time::FromUnix(now)},
      {"last run in the future", now - 5, core::Time::FromUnix(now + 3600)},
  };
  for (const Case& c : cases) {
    Fixture();
    Indexer first = Make();
    Run(first);
    const std::string content = std::string("package a // ") + c.name + "\n";
    Write("a.go", content, c.mtime);
    Indexer ix = Make(c.last);
    IndexStats st = Run(ix);
    EXPECT_EQ(st.files_indexed, 1) << c.name;
    EXPECT_EQ(store_.chunks["a.go_0"].content, "File: a.go\n\n" + content) << c.name;
  }
}

// The shortcut vouches only for files the store holds: an index deleted,
// lost to a failed write or cut short by a crash while the last index time
// was already recorded must not leave the older files out for good.
TEST_F(IndexerTest, ModificationTimeShortcutNeverSkipsFilesTheStoreLacks) {
  Fixture();
  Indexer first = Make();
  Run(first);
  testutil::WaitForNextSecond();
  const core::Time last = core::Time::Now();
  struct Case {
    const char* name;
    std::function<void()> lose;
    int64_t want_indexed;
  } cases[] = {
      {"whole index lost", [&] {
         store_.docs.clear();
         store_.chunks.clear();
       }, 2},
      {"one document lost", [&] { store_.docs.erase("src/b.py"); }, 1},
      {"nothing lost", [] {}, 0},
  };
  for (const Case& c : cases) {
    c.lose();
    Indexer ix = Make(last);
    IndexStats st = Run(ix);
    EXPECT_EQ(st.files_indexed, c.want_indexed) << c.name;
    EXPECT_EQ(st.files_skipped, 1 + 2 - c.want_indexed) << c.name;
    EXPECT_EQ(store_.docs.size(), 2u) << c.name;
    EXPECT_EQ(store_.chunks.size(), 4u) << c.name;
  }
}

TEST_F(IndexerTest, VanishedAndNewlyIgnoredFilesAreRemoved) {
  Fixture();
  Write("gen/out.go", "package gen\n");
  Indexer ix = Make();
  Run(ix);
  ASSERT_EQ(store_.docs.size(), 3u);

  ASSERT_EQ(unlink(dir_.Path("a.go").c_str()), 0);
  Indexer ix2 = Make({}, {".quorix", "gen"});
  IndexStats st = Run(ix2);
  EXPECT_EQ(st.files_removed, 2);
  EXPECT_EQ(store_.docs.size(), 1u);
  EXPECT_EQ(store_.docs.count("src/b.py"), 1u);
  for (const auto& [id, c] : store_.chunks) EXPECT_EQ(c.file_path, "src/b.py") << id;
}

TEST_F(IndexerTest, BlankFileCountsAsIndexedWithoutDocument) {
  Write("empty.go", "");
  Write("blank.go", "  \n\t\n");
  Indexer ix = Make();
  IndexStats st = Run(ix);
  EXPECT_EQ(st.files_indexed, 2);
  EXPECT_EQ(st.chunks_created, 0);
  EXPECT_TRUE(store_.docs.empty());
  EXPECT_EQ(emb_.batches, 0);

  // With nothing in the store to vouch for them they are read again each
  // run, but a run after which nothing changed reports nothing indexed...
  testutil::WaitForNextSecond();
  Indexer later = Make(core::Time::Now());
  st = Run(later);
  EXPECT_EQ(st.files_indexed, 0);
  EXPECT_EQ(st.files_skipped, 2);
  // ... and one written since is indexed again (with no chunks).
  Write("blank.go", "\n", core::Time::Now().Unix() + 5);
  st = Run(later);
  EXPECT_EQ(st.files_indexed, 1);
  EXPECT_EQ(st.files_skipped, 1);
  EXPECT_TRUE(store_.docs.empty());
}

TEST_F(IndexerTest, FileEmptiedDropsItsOldDocument) {
  Write("a.go", "package a\n");
  Indexer ix = Make();
  Run(ix);
  ASSERT_EQ(store_.docs.count("a.go"), 1u);
  Write("a.go", "\n\n", kT0 + 1);
  IndexStats st = Run(ix);
  EXPECT_EQ(st.files_indexed, 1);
  EXPECT_EQ(st.chunks_created, 0);
  EXPECT_TRUE(store_.docs.empty());
  EXPECT_TRUE(store_.chunks.empty());
}

TEST_F(IndexerTest, FailedSingleFileIndexLeavesNoStaleDocument) {
  // Unchanged content, as after a touch: if the old document survived the
  // failure, every later run would call the chunk-less file up to date.
  Write("a.go", "package a\n");
  Indexer ix = Make();
  Run(ix);
  FileInfo f = *NewScanner(dir_.path(), nullptr).ScanFile("a.go").value();
  emb_.fail = Error::New("down");
  auto r = ix.IndexFile(core::Context::Background(), f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to embed chunks: down");
  EXPECT_TRUE(store_.chunks.empty());
  EXPECT_TRUE(store_.docs.empty());

  emb_.fail = Error();
  IndexStats st = Run(ix);
  EXPECT_EQ(st.files_indexed, 1);
  EXPECT_EQ(store_.docs.count("a.go"), 1u);
}

TEST_F(IndexerTest, EmbeddingFailureLogsAndDropsOldIndexEntries) {
  Fixture();
  Indexer ix = Make();
  Run(ix);
  Write("a.go", "package a // v2\n", kT0 + 5);
  Write("c.go", "package c\n", kT0 + 5);
  emb_.fail = Error::New("failed to send request to Ollama: connection refused");

  LogCapture log;
  IndexStats st = Run(ix);
  EXPECT_EQ(st.files_indexed, 0);
  EXPECT_EQ(st.files_failed, 2);
  EXPECT_EQ(st.files_removed, 1);  // a.go was indexed before; c.go never was
  std::string text = log.Text();
  EXPECT_NE(text.find("Failed to index a.go: failed to embed chunks: failed to send request to Ollama: "
                      "connection refused\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to index c.go: failed to embed chunks: "), std::string::npos) << text;
  EXPECT_EQ(store_.docs.count("a.go"), 0u);
  EXPECT_EQ(store_.docs.count("c.go"), 0u);
  EXPECT_EQ(store_.docs.count("src/b.py"), 1u);
  for (const auto& [id, c] : store_.chunks) EXPECT_EQ(c.file_path, "src/b.py") << id;
}

TEST_F(IndexerTest, ShortEmbeddingResultIsAnEmbeddingError) {
  Write("two.txt", std::string(300, 'y'));  // two chunks
  Indexer ix = Make();
  emb_.short_result = true;
  auto r = ix.IndexFile(core::Context::Background(), *NewScanner(dir_.path(), nullptr).ScanFile("two.txt").value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to embed chunks: embedder returned 1 vectors for 2 texts");
  EXPECT_TRUE(store_.chunks.empty());
  EXPECT_TRUE(store_.docs.empty());
}

TEST_F(IndexerTest, WholeRunErrors) {
  Fixture();
  {
    Indexer ix = Make();
    store_.fail["ListDocuments"] = Error::New("boom");
    auto r = ix.IndexAllWithProgress(core::Context::Background(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to list documents: boom");
    store_.fail.clear();
  }
  {
    Indexer ix = Make();
    store_.fail["GetDocument"] = Error::New("db gone");
    store_.fail_path = "src/b.py";
    auto r = ix.IndexAllWithProgress(core::Context::Background(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to get document src/b.py: db gone");
    EXPECT_EQ(store_.docs.count("a.go"), 1u);  // work before the failure stays saved
  }
}

TEST_F(IndexerTest, IndexFileAndRemoveFileErrors) {
  Write("a.go", "package a\n");
  FileInfo f = *NewScanner(dir_.path(), nullptr).ScanFile("a.go").value();
  struct Case {
    const char* op;
    const char* want;
    bool remove;
  } cases[] = {
      {"DeleteByFile", "failed to delete existing chunks: x", false},
      {"SaveChunks", "failed to save chunks: x", false},
      {"SaveDocument", "failed to save document: x", false},
      {"DeleteByFile", "failed to delete chunks: x", true},
      {"DeleteDocument", "failed to delete document: x", true},
  };
  for (const auto& c : cases) {
    store_.fail.clear();
    store_.fail[c.op] = Error::New("x");
    Indexer ix = Make();
    std::string got = c.remove ? ix.RemoveFile(core::Context::Background(), "a.go").message()
                               : ix.IndexFile(core::Context::Background(), f).error().message();
    EXPECT_EQ(got, c.want) << c.op;
  }
}

TEST_F(IndexerTest, FailedRemovalIsLoggedAndNotCounted) {
  Fixture();
  Indexer ix = Make();
  Run(ix);
  ASSERT_EQ(unlink(dir_.Path("a.go").c_str()), 0);
  store_.fail["DeleteDocument"] = Error::New("read-only");
  LogCapture log;
  IndexStats st = Run(ix);
  EXPECT_EQ(st.files_removed, 0);
  EXPECT_NE(log.Text().find("Failed to remove a.go: failed to delete document: read-only\n"), std::string::npos)
      << log.Text();
}

TEST_F(IndexerTest, CancellationStopsAfterCurrentFileAndRemovesNothing) {
  Write("a.go", "package a\n");
  Write("b.go", "package b\n");
  Write("c.go", "package c\n");
  store_.docs["vanished.go"] = store::Document{"vanished.go", "00", {}, {}};
  Indexer ix = Make();
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  int calls = 0;
  auto r = ix.IndexAllWithProgress(ctx, [&](int64_t, int64_t, const std::string&) {
    if (++calls == 1) ctx.Cancel();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store_.docs.count("a.go"), 1u);  // the current file completes
  EXPECT_EQ(store_.docs.count("b.go"), 0u);
  EXPECT_EQ(store_.docs.count("vanished.go"), 1u);  // not visited means not known to be gone
}

}  // namespace
}  // namespace quorix::indexer
