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
// Not thread-safe: the store's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store/vector_scan.h"

namespace quorix::store {

using Slot = uint32_t;

// A stored vector, element i at data[i * stride].
struct VectorView {
  const float* data = nullptr;
  size_t size = 0;
  size_t stride = 1;
  float operator[](size_t i) const { return data[i * stride]; }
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
  // A full copy of the chunk stored under `key` (vector included).
  bool CopyOut(std::string_view key, Chunk* out) const;

  // Calls f(slot, key, record, vector) for every chunk, in slot order. The
  // record's own vector field is empty; `vector` is the stored one.
  template <class F>
  void ForEach(F&& f) const;
  // The same, each vector handed over contiguous (stride 1): a group's
  // vectors are copied out of their block in one pass first, so a caller
  // that reads every element of every vector reads memory front to back.
  template <class F>
  void ForEachContiguous(F&& f) const;
  // A full copy of the chunk in `slot`.
  Chunk Copy(Slot slot) const;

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
};

// ---- implementation details the template needs ----

struct ChunkTable::Group {
  Chunk records[kLanes];
  double norm2[kLanes] = {};
  uint32_t live = 0;         // bit per lane: holds a chunk
  uint32_t in_block = 0;     // bit per lane: its vector is in `block` (or staged for it)
  uint32_t other_key = 0;    // bit per lane: its key is in other_keys_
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
void ChunkTable::ForEachContiguous(F&& f) const {
  std::vector<float> vectors;
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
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
