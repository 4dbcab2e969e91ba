// The chunks of the local store, laid out for its scan.
//
// Chunks live in slots, kLanes slots to a group. A group keeps its chunks'
// records (their vectors left empty) and, in one block, their vectors
// interleaved element by element (vector_scan.h) with each vector's squared
// norm, so a search reads every vector once, front to back, and scores
// kLanes chunks per pass. The table's vector length is set by the first
// vector it stores; vectors of any other length (another embedder's, a
// damaged file's) are kept apart and scored one by one, giving the same
// scores. Slots freed by removals are reused by later insertions.
//
// A key normally equals its chunk's ID; a file written by another program
// may differ, and its keys are kept as they are.
//
// A table loaded from a file can leave the chunks' contents there (only
// where each one lies is kept) and read them when they are asked for: a
// search needs the contents of its few results, not of the whole index.
//
// Not thread-safe: the store's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/store.h"
#include "store/gob/vector_scan.h"

namespace quorix::store {

using Slot = uint32_t;

// A stored vector, element i at data[i * stride].
struct VectorView {
  const float* data = nullptr;
  size_t size = 0;
  size_t stride = 1;
  float operator[](size_t i) const { return data[i * stride]; }
};

// Where contents left in a file are read from.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // The `size` bytes at `offset`; safe to call from several threads.
  virtual core::Error Read(uint64_t offset, uint64_t size, std::string* out) const = 0;
};

class ChunkTable {
 public:
  ChunkTable();
  ~ChunkTable();
  ChunkTable(ChunkTable&&) noexcept;
  ChunkTable& operator=(ChunkTable&&) noexcept;
  ChunkTable(const ChunkTable&) = delete;
  ChunkTable& operator=(const ChunkTable&) = delete;

  size_t size() const { return live_; }

  // Stores `chunk` under `key`, replacing the chunk stored there.
  void Put(std::string_view key, Chunk chunk);
  // Removes the chunk stored under `key`; false when there is none.
  bool Erase(std::string_view key);
  // A full copy of the chunk stored under `key` (vector included); false
  // when there is none. A content that cannot be read fails.
  core::Result<bool> CopyOut(std::string_view key, Chunk* out) const;

  // Calls f(slot, key, record, vector) for every chunk, in slot order. The
  // record's own vector field is empty; `vector` is the stored one. The
  // record's content is empty too while it is left in the file.
  template <class F>
  void ForEach(F&& f) const;
  // The same with every record's content (read from the file where it was
  // left there, in file order): f(record, vector). Stops at a failed read.
  core::Error ForEachWithContent(const std::function<void(const Chunk&, VectorView)>& f) const;
  // The same, each vector handed over contiguous (stride 1): a group's
  // vectors are copied out of their block in one pass first, so a caller
  // that reads every element of every vector reads memory front to back.
  template <class F>
  void ForEachContiguous(F&& f) const {
    ForEachContiguousIn(0, groups(), f);
  }
  // The chunks are kept in groups (of kLanes slots); the same for groups
  // [first, end) only, so that parts of the table can be walked side by
  // side.
  size_t groups() const { return groups_.size(); }
  template <class F>
  void ForEachContiguousIn(size_t first, size_t end, F&& f) const;
  // A full copy of the chunk in `slot`, content and vector included.
  core::Error Copy(Slot slot, Chunk* out) const;

  // (score, slot) of every chunk against `query` (cosine similarity as
  // CosineSimilarity computes it), appended to `out` in no defined order.
  void Score(const std::vector<float>& query, std::vector<std::pair<float, Slot>>* out) const;

  // Loading: NewSlot hands out an unlisted slot whose record the reader
  // fills (Record) and whose vector it stores with SetVector; Bind then
  // lists it under `key`, replacing an earlier slot of the same key, and
  // Drop gives back a slot that will not be listed. When every record is
  // in, FinishLoad completes the layout.
  Slot NewSlot();
  Chunk* Record(Slot slot);
  void SetVector(Slot slot, const float* data, size_t n);
  void Bind(Slot slot, std::string key);
  void Drop(Slot slot);
  void FinishLoad();
  // Room for `n` chunks in the key index without growing it.
  void Reserve(size_t n);
  // Takes over the slots of `part`, a table another reader filled with
  // NewSlot and SetVector but never bound: its slot s becomes s + the
  // returned offset, still unlisted. `part` is left empty.
  Slot Adopt(ChunkTable&& part);

  // Contents left in the file. With a source, a reader notes where each
  // content lies (SetContentAt) instead of reading it; the source must stay
  // valid while any content is left there. The setting survives the
  // table's reset at the start of a decoding.
  void LeaveContentsIn(const ContentSource* source) { source_ = source; }
  const ContentSource* content_source() const { return source_; }
  void SetContentAt(Slot slot, uint64_t offset, uint64_t size);
  // Whether any content is still in the file.
  bool HasContentsInFile() const { return contents_in_file_ > 0; }
  // Reads every content left in the file into its record, in file order;
  // the source is no longer needed after a success.
  core::Error ReadContents();

 private:
  struct Group;
  struct Index;

  Group& GroupOf(Slot s) const { return *groups_[s / kLanes]; }
  static size_t LaneOf(Slot s) { return s % kLanes; }
  std::string_view KeyOf(Slot s) const;
  VectorView VectorOf(Slot s) const;
  void Release(Slot s);
  // Drops the vector of slot `s`, wherever it is kept.
  void ClearVector(Slot s);
  // Keeps `data` as the vector of slot `s` (outside loading): in its
  // group's block when it has the table's length, apart otherwise.
  void StoreVector(Slot s, const float* data, size_t n);
  // Whether a vector of length n goes into a block. The first vector (or
  // the first after every block vector is gone) sets the table's length.
  bool TakesLane(size_t n);
  // Gives the blocks the length n; only while no vector is kept in them.
  void ResetBlocks(size_t n);
  // Moves every vector kept in blocks apart.
  void MoveLanesApart();
  // Writes the staged group into its block and computes its norms.
  void FlushStaging();
  // Slot `s` no longer has its content in the file.
  void ForgetContentAt(Slot s);
  // f(slot, content) for every content left in the file, in file order.
  core::Error ForEachInFile(const std::function<void(Slot, std::string_view)>& f) const;
  // When most vectors have another length than the blocks hold (the
  // first vector of a file was an odd one, or the index is being embedded
  // again with another model), moves them so that the most common length
  // is the one kept in blocks.
  void MaybeRelayout();

  std::vector<std::unique_ptr<Group>> groups_;
  std::unique_ptr<Index> index_;
  std::vector<Slot> free_;
  size_t live_ = 0;
  size_t dims_ = 0;          // length of the vectors kept in blocks; 0 until the first
  size_t lane_vectors_ = 0;  // vectors kept in blocks (or staged for one)
  std::unordered_map<Slot, std::vector<float>> other_vectors_;  // of another length than dims_
  std::unordered_map<Slot, std::string> other_keys_;           // keys that differ from the chunk's ID
  // Loading fills one group at a time: its vectors are gathered here one
  // after another and written into the block in one pass, in memory order,
  // when the next group starts.
  size_t staged_group_ = SIZE_MAX;
  std::vector<float> staged_;  // kLanes * dims_
  const ContentSource* source_ = nullptr;  // where contents left in the file are read from
  size_t contents_in_file_ = 0;
};

// ---- implementation details the template needs ----

struct ChunkTable::Group {
  Chunk records[kLanes];
  double norm2[kLanes] = {};
  uint32_t live = 0;         // bit per lane: holds a chunk
  uint32_t in_block = 0;     // bit per lane: its vector is in `block` (or staged for it)
  uint32_t other_key = 0;    // bit per lane: its key is in other_keys_
  uint32_t in_file = 0;      // bit per lane: its content is left in the file
  uint64_t content_at[kLanes] = {};
  uint64_t content_size[kLanes] = {};
  float* block = nullptr;    // dims_ * kLanes floats, element-interleaved; null until needed
  ~Group();
};

template <class F>
void ChunkTable::ForEach(F&& f) const {
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    const Group& g = *groups_[gi];
    for (uint32_t live = g.live; live != 0; live &= live - 1) {
      const Slot s = static_cast<Slot>(gi * kLanes + static_cast<size_t>(__builtin_ctz(live)));
      f(s, KeyOf(s), g.records[LaneOf(s)], VectorOf(s));
    }
  }
}

template <class F>
void ChunkTable::ForEachContiguousIn(size_t first, size_t end, F&& f) const {
  std::vector<float> vectors;
  for (size_t gi = first; gi < end; ++gi) {
    const Group& g = *groups_[gi];
    if (g.in_block & g.live) {
      vectors.resize(kLanes * dims_);
      Deinterleave(g.block, dims_, vectors.data());
    }
    for (uint32_t live = g.live; live != 0; live &= live - 1) {
      const size_t lane = static_cast<size_t>(__builtin_ctz(live));
      const Slot s = static_cast<Slot>(gi * kLanes + lane);
      VectorView v = (g.in_block & (1u << lane)) ? VectorView{vectors.data() + lane * dims_, dims_, 1} : VectorOf(s);
      f(s, KeyOf(s), g.records[lane], v);
    }
  }
}

}  // namespace quorix::store
