#include "store/gob/gob_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "core/cpus.h"
#include "core/memory.h"
#include "store/gob/gob_parts.h"

namespace quorix::store {

const gob::TypeRef<Chunk>& ChunkGobType() {
  static const gob::TypeRef<Chunk> type = gob::RecordBuilder<Chunk>("Chunk")
                                              .Field("ID", &Chunk::id)
                                              .Field("FilePath", &Chunk::file_path)
                                              .Field("StartLine", &Chunk::start_line)
                                              .Field("EndLine", &Chunk::end_line)
                                              .Field("Content", &Chunk::content)
                                              .Field("Vector", &Chunk::vector)
                                              .Field("Hash", &Chunk::hash)
                                              .Field("UpdatedAt", &Chunk::updated_at)
                                              .Build();
  return type;
}

const gob::TypeRef<Document>& DocumentGobType() {
  static const gob::TypeRef<Document> type = gob::RecordBuilder<Document>("Document")
                                                 .Field("Path", &Document::path)
                                                 .Field("Hash", &Document::hash)
                                                 .Field("ModTime", &Document::mod_time)
                                                 .Field("ChunkIDs", &Document::chunk_ids)
                                                 .Build();
  return type;
}

using DocumentMap = decltype(GobData::documents);

const gob::TypeRef<GobData>& GobDataType() {
  using ChunkMap = decltype(GobData::chunks);
  static const gob::TypeRef<GobData> type =
      gob::RecordBuilder<GobData>("gobData")
          .Field("Chunks", &GobData::chunks, gob::MapOf<ChunkMap>(gob::TypeFor<std::string>(), ChunkGobType()))
          .Field("Documents", &GobData::documents, gob::MapOf<DocumentMap>(gob::TypeFor<std::string>(), DocumentGobType()))
          .Build();
  return type;
}

namespace {

// A chunk as the table hands it out for writing.
struct ChunkOut {
  const Chunk* record;
  VectorView vector;
};

// Where a chunk being read goes.
struct ChunkIn {
  ChunkTable* table;
  Slot slot;
  std::vector<float>* vector;  // scratch space, reused from chunk to chunk
};

// The "Chunk" record of ChunkGobType, with the vector kept outside the
// record: written from a ChunkOut, read into a ChunkIn.
class ChunkRecordType final : public gob::Type {
 public:
  ChunkRecordType() : Type(gob::Kind::kRecord, "Chunk", typeid(Chunk)), fields_(*ChunkGobType().get()->fields()) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == "Vector") vector_field_ = i;
      if (fields_[i].name == "Content") content_field_ = i;
    }
  }
  const std::vector<gob::RecordField>* fields() const override { return &fields_; }
  bool IsZero(const void*) const override { return false; }  // a record is always written

  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const ChunkOut& c = *static_cast<const ChunkOut*>(v);
    uint64_t n = 1;  // the closing 0
    ForWritten(c, [&](size_t delta, size_t i, const void* fv) {
      n += gob::UintSize(delta);
      if (i != vector_field_) {
        n += fields_[i].type->Size(fv, st);
      } else if (st->float_bounds) {
        n += gob::UintSize(c.vector.size) + c.vector.size;
        st->floats += c.vector.size;
      } else {
        n += gob::UintSize(c.vector.size) + gob::FloatsSize(c.vector.data, c.vector.size, c.vector.stride);
      }
    });
    return n;
  }

  void Encode(const void* v, gob::Writer* w) const override {
    const ChunkOut& c = *static_cast<const ChunkOut*>(v);
    ForWritten(c, [&](size_t delta, size_t i, const void* fv) {
      w->PutUint(delta);
      if (i == vector_field_) {
        w->PutUint(c.vector.size);
        w->PutFloats(c.vector.data, c.vector.size, c.vector.stride);
      } else {
        fields_[i].type->Encode(fv, w);
      }
    });
    w->PutUint(0);
  }

  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    const ChunkIn& in = *static_cast<const ChunkIn*>(v);
    Chunk* record = in.table->Record(in.slot);
    return gob::detail::DecodeRecordFields(st, plan, [&](size_t local, const gob::Plan& fp) {
      const gob::RecordField& f = fields_[local];
      if (local == content_field_ && in.table->content_source() != nullptr) {
        // Only where the text lies is noted; skipping it checks what
        // reading it would.
        uint64_t n;
        if (!st->r->GetCount(&n, "text")) return false;
        in.table->SetContentAt(in.slot, st->r->Position(), n);
        return st->r->SkipBytes(n);
      }
      if (local != vector_field_) return f.type->Decode(st, fp, f.access->Get(record));
      if (!f.type->Decode(st, fp, in.vector)) return false;
      in.table->SetVector(in.slot, in.vector->data(), in.vector->size());
      return true;
    });
  }

 private:
  // Calls f(field delta, field number, value) for every field that is
  // written, in order; zero values are left out.
  template <class F>
  void ForWritten(const ChunkOut& c, F&& f) const {
    size_t prev = static_cast<size_t>(-1);
    for (size_t i = 0; i < fields_.size(); ++i) {
      const void* fv = nullptr;
      if (i == vector_field_) {
        if (c.vector.size == 0) continue;
      } else {
        fv = fields_[i].access->Get(c.record);
        if (fields_[i].type->IsZero(fv)) continue;
      }
      f(i - prev, i, fv);
      prev = i;
    }
  }

  std::vector<gob::RecordField> fields_;
  size_t vector_field_ = 0;
  size_t content_field_ = 0;
};

// Reading the Chunks map in parallel.
//
// The map is one run of entries (key, Chunk record) whose boundaries are
// only known by reading them all, and most of the time goes to the vectors'
// floats. So the run is cut at byte offsets into pieces; the first is read
// at once, and for each further piece a thread looks, from its cut on, for
// what an entry start looks like in files this program and Go write (the
// key, then field 0 of the record, ID, equal to the key) and reads entries
// from there up to the next cut. A guess is only taken when the piece
// before ended exactly where the guess began, so every accepted entry is
// read from a true boundary, as a sequential reader would read it; a
// piece whose guess was wrong, or that stopped at anything it could not
// read, is read again from the true boundary, and only then can an error
// be reported, the one a sequential reading gives. Entries past the map's
// count (the pieces do not know it) are dropped.
struct ParallelReading {
  std::atomic<size_t> threads{0};  // 0: the CPUs this process may run on, at most 8
  std::atomic<uint64_t> min_piece{4u << 20};
};
ParallelReading g_parallel;

// A guessed piece reads at most this far past its end (a wrong guess can
// make it read a long run of garbage as one entry).
constexpr uint64_t kGuessSlack = 4u << 20;
// Bytes looked at per read while looking for an entry start.
constexpr size_t kScanWindow = 64u << 10;

// One stretch of entries as one reader read it.
struct Piece {
  bool exact = false;    // read from a true entry boundary
  bool started = false;  // an entry start was found
  uint64_t begin = 0;    // offset of its first entry
  uint64_t end = 0;      // offset after its last entry
  ChunkTable part;
  std::vector<std::string> keys;
  std::vector<Slot> slots;
  std::vector<uint64_t> starts;  // offset of each entry
  bool failed = false;           // stopped at an entry it could not read
  uint64_t failed_at = 0;        // where that entry starts
  core::Error error;
};

// The gob unsigned integer at b (n bytes available): its size, 0 if cut.
size_t ParseUint(const unsigned char* b, size_t n, uint64_t* u) {
  if (n == 0) return 0;
  if (b[0] < 128) {
    *u = b[0];
    return 1;
  }
  size_t k = 256 - b[0];
  if (k > 8 || k + 1 > n) return 0;
  uint64_t v = 0;
  for (size_t i = 1; i <= k; ++i) v = (v << 8) | b[i];
  *u = v;
  return k + 1;
}

// Whether an entry whose record begins with its ID, equal to the key,
// starts at b.
bool LooksLikeEntry(const unsigned char* b, size_t n) {
  uint64_t len, len2;
  size_t k = ParseUint(b, n, &len);
  if (k == 0 || len == 0 || len > n) return false;
  size_t at = k + static_cast<size_t>(len);
  if (at + 2 > n || b[at] != 1) return false;
  size_t k2 = ParseUint(b + at + 1, n - at - 1, &len2);
  if (k2 == 0 || len2 != len) return false;
  size_t id = at + 1 + k2;
  return id + len <= n && std::memcmp(b + k, b + id, static_cast<size_t>(len)) == 0;
}

class ChunkMapReader {
 public:
  ChunkMapReader(gob::DecodeState* st, const gob::Plan& plan, const gob::Type* key_type, const gob::Type* elem_type,
                 uint64_t count, ChunkTable* table)
      : st_(st), plan_(plan), key_type_(key_type), elem_type_(elem_type), count_(count), table_(table) {}

  bool Read() {
    gob::Reader* r = st_->r;
    start_ = r->Position();
    msg_end_ = r->MessageEnd();
    size_t pieces = Pieces();
    cuts_.resize(pieces + 1);
    for (size_t k = 0; k <= pieces; ++k) cuts_[k] = start_ + (msg_end_ - start_) / pieces * k;
    cuts_[pieces] = msg_end_;

    if (pieces > 1) core::GrowHeapsInLargeSteps();
    std::vector<Piece> guesses(pieces);
    Piece first;
    first.exact = true;
    {
      // Joined however this scope is left. A thread that cannot be started
      // leaves its piece unguessed: it is read exactly below.
      struct Joiner {
        std::vector<std::thread> threads;
        ~Joiner() {
          for (std::thread& t : threads) t.join();
        }
      } workers;
      try {
        for (size_t k = 1; k < pieces; ++k) workers.threads.emplace_back([this, k, &guesses] { Guess(k, &guesses[k]); });
      } catch (const std::system_error&) {
      }
      ReadEntries(st_, pieces > 1 ? cuts_[1] : UINT64_MAX, count_, &first);
    }

    // In stream order: take each piece that begins where the previous one
    // ended; read again, exactly, what no such piece covers.
    Piece* p = &first;
    Piece again;
    size_t k = 0;  // the piece whose stretch holds the position reached
    for (;;) {
      const Slot offset = table_->Adopt(std::move(p->part));
      size_t i = 0;
      for (; i < p->keys.size() && taken_ < count_; ++i, ++taken_) {
        table_->Bind(p->slots[i] + offset, std::move(p->keys[i]));
      }
      for (size_t j = i; j < p->slots.size(); ++j) table_->Drop(p->slots[j] + offset);  // past the map
      if (taken_ == count_) {
        uint64_t map_end = i < p->starts.size() ? p->starts[i] : (p->failed ? p->failed_at : p->end);
        return r->SkipTo(map_end);
      }
      uint64_t pos;
      if (p->failed) {
        if (p->exact) return r->Fail(p->error);
        pos = p->failed_at;
      } else {
        pos = p->end;
        while (k + 1 < pieces && cuts_[k + 1] <= pos) ++k;
        Piece* guess = &guesses[k];
        if (guess != p && guess->started && guess->begin == pos) {
          p = guess;
          continue;
        }
      }
      again = Piece();
      again.exact = true;
      auto fork = r->Fork(pos, msg_end_);
      gob::DecodeState st(fork.get());
      st.wires = st_->wires;
      ReadEntries(&st, k + 1 < pieces ? cuts_[k + 1] : UINT64_MAX, count_ - taken_, &again);
      p = &again;
    }
  }

 private:
  // How many pieces to cut the map into: one unless it is large enough,
  // the reader can fork, and entries begin as they do in files this
  // program and Go write (the record's first field is its ID, a text).
  size_t Pieces() const {
    size_t threads = g_parallel.threads.load();
    // Beyond eight threads little more is gained: they share the memory
    // bandwidth and the kernel's page-fault work.
    if (threads == 0) threads = std::min<size_t>(core::UsableCpus(), 8);
    const uint64_t span = msg_end_ - start_;
    const uint64_t min_piece = std::max<uint64_t>(1, g_parallel.min_piece.load());
    size_t pieces = static_cast<size_t>(std::min<uint64_t>({threads, span / min_piece, 64}));
    if (pieces < 2 || !st_->r->CanFork() || count_ < 2) return 1;
    const gob::Plan& record = *plan_.elem;
    if (record.fields.empty() || record.fields[0].local != 0 || record.fields[0].wire_id != gob::kStringId) return 1;
    return pieces;
  }

  // Reads entries while they start before `stop`, at most `limit` of them.
  void ReadEntries(gob::DecodeState* st, uint64_t stop, uint64_t limit, Piece* p) const {
    gob::Reader* r = st->r;
    std::vector<float> vector;
    p->part.LeaveContentsIn(table_->content_source());
    p->started = true;
    p->begin = r->Position();
    while (p->keys.size() < limit) {
      const uint64_t at = r->Position();
      if (at >= stop) break;
      std::string key;
      bool ok = key_type_->Decode(st, *plan_.key, &key);
      if (ok) {
        ChunkIn in{&p->part, p->part.NewSlot(), &vector};
        ok = elem_type_->Decode(st, *plan_.elem, &in);
        if (ok) {
          p->keys.push_back(std::move(key));
          p->slots.push_back(in.slot);
          p->starts.push_back(at);
          continue;
        }
        p->part.Drop(in.slot);
      }
      p->failed = true;
      p->failed_at = at;
      p->error = r->error();
      break;
    }
    p->end = r->Position();
  }

  // The guess for piece k: from its cut on, the first place that looks
  // like an entry start, and the entries from there to the next cut.
  void Guess(size_t k, Piece* p) const {
    try {
      const gob::Reader& r = *st_->r;
      std::vector<char> window(kScanWindow);
      for (uint64_t at = cuts_[k]; at < cuts_[k + 1];) {
        int64_t got = r.PeekAt(at, window.data(), window.size());
        if (got <= 0) return;
        size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(got), msg_end_ - at));
        const auto* b = reinterpret_cast<const unsigned char*>(window.data());
        // Starts in the first half; the second gives them room to be seen.
        size_t last = n < window.size() ? n : n / 2;
        for (size_t j = 0; j < last && at + j < cuts_[k + 1]; ++j) {
          if (!LooksLikeEntry(b + j, n - j)) continue;
          auto fork = r.Fork(at + j, std::min(msg_end_, cuts_[k + 1] + kGuessSlack));
          gob::DecodeState st(fork.get());
          st.wires = st_->wires;
          ReadEntries(&st, cuts_[k + 1], UINT64_MAX, p);
          return;
        }
        if (n < window.size()) return;
        at += last;
      }
    } catch (...) {
      *p = Piece();  // out of memory on a wrong guess: read that stretch again
    }
  }

  gob::DecodeState* st_;
  const gob::Plan& plan_;
  const gob::Type* key_type_;
  const gob::Type* elem_type_;
  const uint64_t count_;
  ChunkTable* table_;
  uint64_t start_ = 0;
  uint64_t msg_end_ = 0;
  std::vector<uint64_t> cuts_;
  uint64_t taken_ = 0;
};

// The "Chunks" map over a ChunkTable.
class ChunkTableType final : public gob::Type {
 public:
  ChunkTableType()
      : Type(gob::Kind::kMap, "", typeid(ChunkTable)),
        key_(gob::TypeFor<std::string>().node()),
        elem_(std::make_shared<ChunkRecordType>()) {}
  const gob::Type* key() const override { return key_.get(); }
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void*) const override { return false; }  // the map always exists

  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const ChunkTable& t = *static_cast<const ChunkTable*>(v);
    if (t.HasContentsInFile() && st->err.ok()) {
      st->err = core::Error::New("chunk contents are still in the file the index was loaded from");
    }
    uint64_t n = gob::UintSize(t.size());
    auto add = [&](Slot, std::string_view key, const Chunk& record, VectorView vector) {
      ChunkOut out{&record, vector};
      n += gob::UintSize(key.size()) + key.size() + elem_->Size(&out, st);
    };
    // Bounds read no float; exact sizes read them all, front to back.
    if (st->float_bounds) {
      t.ForEach(add);
    } else {
      t.ForEachContiguous(add);
    }
    return n;
  }

  // The chunks' floats are most of the work of writing a large index:
  // parts of a few groups are encoded on every core and written in order.
  void Encode(const void* v, gob::Writer* w) const override {
    constexpr size_t kGroupsPerPart = 4;
    const ChunkTable& t = *static_cast<const ChunkTable*>(v);
    w->PutUint(t.size());
    const size_t parts = (t.groups() + kGroupsPerPart - 1) / kGroupsPerPart;
    const size_t workers = parts >= 64 ? std::min(gob::PartWorkers(), parts / 16) : 1;
    gob::EncodeParts(parts, workers, w, [&](size_t p, gob::Writer* pw) {
      const size_t first = p * kGroupsPerPart;
      t.ForEachContiguousIn(first, std::min(t.groups(), first + kGroupsPerPart),
                            [&](Slot, std::string_view key, const Chunk& record, VectorView vector) {
                              ChunkOut out{&record, vector};
                              pw->PutBytes(key.data(), key.size());
                              elem_->Encode(&out, pw);
                            });
    });
  }

  // Reads as the plain map of Chunk values does, entry by entry, so both
  // fail alike on the same input (see ChunkMapReader for the parallel way).
  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    ChunkTable& t = *static_cast<ChunkTable*>(v);
    gob::Reader* r = st->r;
    uint64_t count;
    if (!r->GetCount(&count, "map")) return false;
    if (count > r->MessageLeft() / 2) return r->Fail("gob: map length exceeds input size");
    const ContentSource* contents = t.content_source();
    t = ChunkTable();
    t.LeaveContentsIn(contents);
    t.Reserve(gob::ReserveCount<Chunk>(count, r->MessageLeft()));
    ChunkMapReader reader{st, plan, key_.get(), elem_.get(), count, &t};
    if (!reader.Read()) return false;
    t.FinishLoad();
    return true;
  }

 private:
  std::shared_ptr<const gob::Type> key_;
  std::shared_ptr<const gob::Type> elem_;
};

}  // namespace

void SetParallelChunkReading(size_t threads, uint64_t min_piece_bytes) {
  g_parallel.threads = threads;
  g_parallel.min_piece = min_piece_bytes;
}

const gob::TypeRef<IndexData>& IndexDataType() {
  static const gob::TypeRef<IndexData> type =
      gob::RecordBuilder<IndexData>("gobData")
          .Field("Chunks", &IndexData::chunks, gob::TypeRef<ChunkTable>(std::make_shared<ChunkTableType>()))
          .Field("Documents", &IndexData::documents,
                 gob::MapOf<DocumentMap>(gob::TypeFor<std::string>(), DocumentGobType()))
          .Build();
  return type;
}

}  // namespace quorix::store
