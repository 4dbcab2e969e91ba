// Reading index.gob in parallel must give exactly what a sequential reading
// of the plain records gives: the same chunks, or the same error, whatever
// the cuts, the threads, false entry starts planted in contents, or damage.
#include "store/gob/gob_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/strings.h"
#include "store/gob/gob_file.h"
#include "store/gob/gob_parts.h"
#include "store/gob/gob_store.h"
#include "store/gob/gob_test_util.h"
#include "testutil/testutil.h"

namespace quorix::store {
namespace {

using testing::SameChunk;

// What an entry start looks like: the key, then field 0 (ID) equal to it.
std::string EntryStart(const std::string& key) {
  return testing::Str(key) + "\x01" + testing::Str(key);
}

GobData RandomIndex(std::mt19937& rng, int n) {
  std::normal_distribution<float> dist;
  GobData d;
  for (int i = 0; i < n; ++i) {
    Chunk c;
    c.id = "src/f" + std::to_string(i / 5) + ".go_" + std::to_string(i % 5);
    std::string key = c.id;
    switch (rng() % 20) {
      case 0: key = "other-" + key; break;  // a key that is not the ID
      case 1: c.id.clear(); break;          // no ID: no entry start to find
      default: break;
    }
    c.file_path = "src/f" + std::to_string(i / 5) + ".go";
    c.start_line = i;
    c.end_line = i + 30;
    c.content = std::string(rng() % 300, 'x');
    // Contents holding what looks like an entry start, of this chunk or another.
    if (rng() % 4 == 0) c.content += EntryStart("src/f" + std::to_string(rng() % 20) + ".go_" + std::to_string(rng() % 5));
    c.content += std::string(rng() % 50, 'y');
    c.hash = "0123456789abcdef";
    c.updated_at = core::Time::FromUnixWithOffset(1700000000 + i, 5, 3600);
    size_t len = rng() % 15 == 0 ? 0 : (rng() % 30 == 0 ? 3 : 24);
    c.vector.resize(len);
    for (float& x : c.vector) x = rng() % 5 == 0 ? 0.0f : dist(rng);
    d.chunks[key] = c;
  }
  for (int f = 0; f < n / 5; ++f) {
    std::string path = "src/f" + std::to_string(f) + ".go";
    d.documents[path] = Document{path, "h", core::Time::FromUnix(f), {path + "_0", path + "_1"}};
  }
  return d;
}

// Decodes `bytes` with the store's layout from memory and from a file and
// checks both against the plain records.
void ExpectReadsAsPlain(const std::string& bytes, const std::string& what, testutil::TempDir* dir) {
  GobData plain;
  core::Error want = gob::DecodeBytes(GobDataType(), bytes, &plain);
  std::string path = dir->WriteFile("index.gob", bytes);
  for (bool from_file : {false, true}) {
    IndexData got;
    core::Error err;
    if (from_file) {
      auto src = gob::FileSource::Open(path);
      ASSERT_TRUE(src.ok());
      err = gob::Decode(IndexDataType(), src->get(), &got);
    } else {
      err = gob::DecodeBytes(IndexDataType(), bytes, &got);
    }
    const std::string where = what + (from_file ? " (file)" : " (memory)");
    ASSERT_EQ(err.message(), want.message()) << where;
    if (from_file) {
      // The store itself, which leaves the contents in the file.
      GOBStore store(path);
      core::Error loaded = store.Load(core::Context::Background());
      ASSERT_EQ(loaded.message(), want.ok() ? "" : "failed to decode index: " + want.message()) << where;
      if (want.ok()) testing::ExpectStoreHolds(store, plain, where + " (store)");
    }
    if (!want.ok()) continue;
    ASSERT_EQ(got.chunks.size(), plain.chunks.size()) << where;
    for (const auto& [key, c] : plain.chunks) {
      Chunk out;
      auto found = got.chunks.CopyOut(key, &out);
      ASSERT_TRUE(found.ok() && *found) << where << ": " << key;
      EXPECT_TRUE(SameChunk(out, c)) << where << ": " << key;
    }
    EXPECT_EQ(got.documents.size(), plain.documents.size()) << where;
  }
}

class ParallelReadingTest : public ::testing::Test {
 protected:
  void TearDown() override { SetParallelChunkReading(0, 4u << 20); }
};

TEST_F(ParallelReadingTest, AnyCutsGiveTheSequentialResult) {
  testutil::TempDir dir;
  std::mt19937 rng(5);
  for (int n : {0, 1, 2, 7, 60, 250}) {
    std::string bytes = *gob::EncodeToString(GobDataType(), RandomIndex(rng, n));
    for (size_t threads : {size_t{2}, size_t{3}, size_t{8}}) {
      for (uint64_t piece : {uint64_t{1}, uint64_t{37}, uint64_t{700}, uint64_t{5000}}) {
        SetParallelChunkReading(threads, piece);
        ExpectReadsAsPlain(bytes, core::Sprintf("%d chunks, %zu threads, pieces of %llu bytes", n, threads,
                                                static_cast<unsigned long long>(piece)),
                           &dir);
      }
    }
  }
}

TEST_F(ParallelReadingTest, DamagedFilesFailAsTheSequentialReadingDoes) {
  testutil::TempDir dir;
  std::mt19937 rng(9);
  std::string good = *gob::EncodeToString(GobDataType(), RandomIndex(rng, 120));
  SetParallelChunkReading(4, 64);
  for (int round = 0; round < 60; ++round) {
    std::string bad = good;
    std::string what;
    if (round % 3 == 0) {
      bad.resize(rng() % bad.size());
      what = "cut at " + std::to_string(bad.size());
    } else {
      for (int flips = 1 + round % 4; flips > 0; --flips) {
        size_t at = rng() % bad.size();
        bad[at] = static_cast<char>(rng());
        what += "byte " + std::to_string(at) + " ";
      }
    }
    ExpectReadsAsPlain(bad, what, &dir);
  }
}

// A sink that cannot patch, so the writer sizes the value first.
class AppendOnly final : public gob::Sink {
 public:
  explicit AppendOnly(std::string* out) : out_(out) {}
  core::Error Write(const char* data, size_t n) override {
    out_->append(data, n);
    return core::Error();
  }

 private:
  std::string* out_;
};

// Large values have their length patched in after writing; the bytes are
// those of sizing first, through memory and through the store's file.
TEST(IndexFile, APatchedLengthGivesTheSameBytes) {
  std::mt19937 rng(2);
  testutil::TempDir dir;
  for (int n : {3, 40, 400}) {  // lengths whose bounds straddle a width change, and ones whose do not
    GobData plain = RandomIndex(rng, n);
    for (auto& [key, c] : plain.chunks) c.vector.resize(768, 0.125f);
    std::string sized_first;
    AppendOnly sink(&sized_first);
    ASSERT_TRUE(gob::Encode(GobDataType(), plain, &sink).ok());
    auto patched = gob::EncodeToString(GobDataType(), plain);
    ASSERT_TRUE(patched.ok());
    EXPECT_TRUE(*patched == sized_first) << n << " chunks";

    IndexData data;
    ASSERT_TRUE(gob::DecodeBytes(IndexDataType(), sized_first, &data).ok());
    auto file = gob::AtomicFileSink::Create(dir.Path("index.gob"), 0644);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(gob::Encode(IndexDataType(), data, file->get()).ok());
    ASSERT_TRUE((*file)->Commit().ok());
    // Map order differs between the layouts; one chunk map per file with the
    // same entries has the same length and the same definitions.
    std::string written = testutil::ReadFileOrDie(dir.Path("index.gob"));
    ASSERT_EQ(written.size(), sized_first.size()) << n << " chunks";
    GobData back;
    ASSERT_TRUE(gob::DecodeBytes(GobDataType(), written, &back).ok());
    EXPECT_EQ(back.chunks.size(), plain.chunks.size());
  }
}


// An index large enough to be encoded in parts on several threads gives the
// bytes of one thread, through memory and through a sink that patches.
TEST(IndexFile, PartsOnSeveralThreadsGiveTheBytesOfOne) {
  std::mt19937 rng(3);
  GobData plain = RandomIndex(rng, 6000);
  for (auto& [key, c] : plain.chunks) c.vector.resize(8, 0.25f);
  IndexData data;
  ASSERT_TRUE(gob::DecodeBytes(IndexDataType(), *gob::EncodeToString(GobDataType(), plain), &data).ok());
  std::string by_one, by_six, sized_first;
  gob::SetPartWorkers(1);
  ASSERT_TRUE(gob::EncodeToString(IndexDataType(), data).ok());
  by_one = *gob::EncodeToString(IndexDataType(), data);
  gob::SetPartWorkers(6);
  by_six = *gob::EncodeToString(IndexDataType(), data);
  AppendOnly sink(&sized_first);
  ASSERT_TRUE(gob::Encode(IndexDataType(), data, &sink).ok());
  gob::SetPartWorkers(0);
  EXPECT_TRUE(by_one == by_six);
  EXPECT_TRUE(by_one == sized_first);
  GobData back;
  ASSERT_TRUE(gob::DecodeBytes(GobDataType(), by_six, &back).ok());
  EXPECT_EQ(back.chunks.size(), plain.chunks.size());
}

}  // namespace
}  // namespace quorix::store
