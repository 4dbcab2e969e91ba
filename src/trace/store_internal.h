// The in-memory layout of GOBSymbolStore, shared by store.cpp (operations)
// and store_gob.cpp (file format). Not part of the package's interface.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time.h"
#include "store/gob/gob_encoding.h"
#include "store/gob/gob_file.h"
#include "trace/store.h"
#include "trace/symbols.h"



namespace quorix::trace {

inline constexpr uint32_t kNoId = UINT32_MAX;

// Texts that many entries share (paths, names, the call type), stored once.
// Entries hold the id of their text, which counts its users, so a text
// leaves the pool with its last user. An index of a large tree repeats each
// path in every reference and edge of its file, and each name in every call
// of it: one copy each saves most of the layout's memory, and a 4-byte id
// costs half a pointer.
class TextPool {
 public:
  // Consecutive records mostly repeat each of their texts (the path, the
  // language, the called name of one list): each field kind asks through
  // its own slot, which remembers the last id it got.
  enum Slot { kPath, kName, kCaller, kCallerPath, kCallType, kKind, kReceiver, kPackage, kLanguage, kSlots };

  TextPool() { std::fill(std::begin(last_), std::end(last_), kNoId); }

  // The id of `text`, with one more user.
  uint32_t Acquire(std::string_view text, Slot slot);
  // One more user of `id`.
  uint32_t Share(uint32_t id) {
    entries_[id].users++;
    return id;
  }
  // One user fewer; the text is gone when it had the last.
  void Release(uint32_t id);
  // Whether some entry uses `text`.
  bool Contains(std::string_view text) const { return ids_.find(text) != ids_.end(); }
  const std::string& Text(uint32_t id) const { return entries_[id].text; }

 private:
  struct Entry {
    std::string text;
    uint32_t users = 0;
  };
  // A deque never moves its elements, so the keys of ids_ can view the
  // texts in place; freed entries are reused.
  std::deque<Entry> entries_;
  std::vector<uint32_t> free_;
  std::unordered_map<std::string_view, uint32_t> ids_;
  uint32_t last_[kSlots];
};

// Fixed-size records in blocks that never move, addressed by a 4-byte id;
// freed ids are reused. A record per list node, as std::list gives, costs a
// heap block each (the allocator's header and rounding, two list pointers):
// for the million references of a large tree that was most of the layout.
template <class T>
class Slab {
 public:
  // The id of a default-constructed record.
  uint32_t Add() {
    if (!free_.empty()) {
      uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique<T[]>(kBlock));
    return size_++;
  }
  void Free(uint32_t id) {
    (*this)[id] = T();
    free_.push_back(id);
  }
  T& operator[](uint32_t id) { return blocks_[id >> kShift][id & kMask]; }
  const T& operator[](uint32_t id) const { return blocks_[id >> kShift][id & kMask]; }
  // Every id in use is below it (free ones too).
  uint32_t end() const { return size_; }

 private:
  static constexpr uint32_t kShift = 12;
  static constexpr uint32_t kBlock = 1u << kShift;
  static constexpr uint32_t kMask = kBlock - 1;
  std::vector<std::unique_ptr<T[]>> blocks_;
  uint32_t size_ = 0;
  std::vector<uint32_t> free_;
};

// Texts each record has of its own (a reference's line, a definition's
// signature), packed into large blocks rather than one heap block each.
// A record holds a pointer and a size; a text stays in place until the
// arena is compacted, which happens only once removed records have left
// more dropped bytes than live ones (a long-running watcher that keeps
// replacing files), so a run that only adds never copies.
class TextArena {
 public:
  // A copy of `text`, valid until Compact; nullptr for an empty text.
  const char* Put(std::string_view text);
  // `n` bytes are no longer used by anyone (an estimate: a text two records
  // share is dropped twice, which only makes compaction come early).
  void Drop(size_t n) { dropped_ += n; }
  bool WantsCompaction() const { return dropped_ > (16u << 20) && dropped_ * 2 > used_; }
  // Copies the live texts into fresh blocks. `walk(move)` must call
  // `p = move(p, n)` for every live text, in record order: equal
  // consecutive texts (calls on one line) stay shared.
  template <class Walk>
  void Compact(Walk walk) {
    TextArena fresh;
    const char* old_last = nullptr;
    const char* new_last = nullptr;
    uint32_t last_size = 0;
    walk([&](const char* p, uint32_t n) -> const char* {
      if (n == 0) return nullptr;
      if (p != old_last || n != last_size) {
        old_last = p;
        last_size = n;
        new_last = fresh.Put(std::string_view(p, n));
      }
      return new_last;
    });
    *this = std::move(fresh);
  }

 private:
  static constexpr size_t kBlock = 1u << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
  size_t dropped_ = 0;
};

// The head of a list threaded through records by id, in insertion order.
struct Chain {
  uint32_t first = kNoId;
  uint32_t last = kNoId;
  uint32_t size = 0;
  bool empty() const { return first == kNoId; }
};

// Lists by name; a record points at its list's map entry (entries of an
// unordered_map stay in place across rehashing).
using SymbolMap = std::unordered_map<std::string, Chain>;
using ReferenceMap = std::unordered_map<std::string, Chain>;
using EdgeChainMap = std::unordered_map<std::string, Chain>;
using ListNode = SymbolMap::value_type;
using FileIndexMap = std::unordered_map<std::string, bool>;
using FileIndexNode = FileIndexMap::value_type;

// Line numbers are stored in 32 bits; the rare value that does not fit
// (only a foreign file has one) is kWide and lives in Impl::wide.
inline constexpr int32_t kWide = INT32_MIN;

// A Symbol as the writer's layout keeps it: texts pooled, the signature in
// the arena.
struct SymbolRecord {
  ListNode* list = nullptr;  // its name's list; null in a free slot
  const char* signature = nullptr;
  uint32_t signature_size = 0;
  uint32_t name = kNoId, kind = kNoId, file = kNoId, receiver = kNoId, package = kNoId, language = kNoId;
  uint32_t prev = kNoId, next = kNoId;  // neighbours on its list
  int32_t line = 0, end_line = 0;
  bool exported = false;
};

// A Reference, the same way, with its line's context in the arena.
struct ReferenceRecord {
  ListNode* list = nullptr;
  const char* context = nullptr;
  uint32_t context_size = 0;
  uint32_t symbol_name = kNoId, file = kNoId, caller_name = kNoId, caller_file = kNoId;
  uint32_t prev = kNoId, next = kNoId;
  int32_t line = 0, column = 0, caller_line = 0;
};

// One CallEdge: its caller and callee are the keys of the chains it is on.
struct EdgeRecord {
  ListNode* caller = nullptr;  // null in a free slot
  ListNode* callee = nullptr;
  uint64_t seq = 0;  // position in index order
  uint32_t file = kNoId, call_type = kNoId;
  uint32_t caller_prev = kNoId, caller_next = kNoId;  // neighbours on the caller's chain
  uint32_t callee_prev = kNoId, callee_next = kNoId;  // ... on the callee's
  int32_t line = 0;
};

// Where the records whose File field is one path are stored. Keyed by the
// records' own File (what deletion compares), not by the SaveFile path.
struct FileEntries {
  std::vector<uint32_t> symbols, references, edges;
  // Per line, the references of the file on it, in stored order: for a
  // given list, the same relative order as in that list. Only callee
  // lookups need it, so it is built for a file when one first asks
  // (`lines_built`, both under the store's files_mu) and kept up to date
  // from then on.
  std::unordered_map<int64_t, std::vector<uint32_t>> refs_by_line;
  bool lines_built = false;
};

// A record's fields as the wire record has them, viewed in place (the
// pool's and the arena's texts, the numbers widened): what both writing the
// file and handing out plain records start from.
struct SymbolFields {
  std::string_view name, kind, file;
  int64_t line = 0, end_line = 0;
  std::string_view signature, receiver, package;
  bool exported = false;
  std::string_view language;
};
struct ReferenceFields {
  std::string_view symbol_name, file;
  int64_t line = 0, column = 0;
  std::string_view context, caller_name, caller_file;
  int64_t caller_line = 0;
};
struct EdgeFields {
  std::string_view caller, callee, file;
  int64_t line = 0;
  std::string_view call_type;
};

struct GOBSymbolStore::Impl {
  // The layout of store_query.h.
  std::optional<Symbol> FirstSymbol(const std::string& name) const;
  template <class F>
  void EdgesOf(const std::string& name, bool incoming, F f) const;
  CallEdge Edge(uint32_t e) const { return ToEdge(e); }
  std::optional<Reference> NthReference(const std::string& callee, const std::string& caller, std::string_view file,
                                        int64_t line, size_t nth) const;

  TextPool texts;
  TextArena own_texts;
  Slab<SymbolRecord> symbol_records;
  Slab<ReferenceRecord> reference_records;
  Slab<EdgeRecord> edge_records;
  SymbolMap symbols;
  ReferenceMap references;
  EdgeChainMap by_caller;
  EdgeChainMap by_callee;
  // Line numbers that do not fit a record, by WideKey.
  std::unordered_map<uint64_t, int64_t> wide;
  // Per-file bookkeeping for SaveFile, DeleteFile and LookupCallees, built
  // on first use (EnsureFiles): neither a command that only asks who calls
  // a name nor a run that indexes every file once (nothing to replace: no
  // entry uses the saved path yet) pays for it. Guarded by files_mu once
  // the store is shared; writers hold the store's exclusive lock anyway.
  mutable std::unordered_map<std::string, FileEntries> files;
  mutable bool files_built = false;
  bool track_files = false;  // Add* maintain `files` as they go
  mutable std::mutex files_mu;
  FileIndexMap file_index;
  core::Time updated_at;
  int64_t version = kSymbolIndexVersion;
  uint64_t next_seq = 0;
  int64_t symbol_count = 0;
  int64_t reference_count = 0;
  // The last context stored, which the next call on the same line shares.
  std::string_view last_context;

  // The bookkeeping of `file`, created on demand. One-entry cache, since
  // consecutive entries almost always share their file.
  FileEntries* EntriesFor(const std::string& file) const;
  // Makes `files` complete; cheap once built. Safe under a shared lock.
  void EnsureFiles() const;
  void AddSymbol(const std::string& key, const Symbol& s) { Add(&*symbols.try_emplace(key).first, s); }
  void AddReference(const std::string& key, const Reference& r) { Add(&*references.try_emplace(key).first, r); }
  // The same onto the list of a known key.
  void Add(ListNode* list, const Symbol& s);
  void Add(ListNode* list, const Reference& r);
  // Forgets every record on `list`, which stays, empty.
  void ClearList(ListNode* list, const Symbol*);
  void ClearList(ListNode* list, const Reference*);
  SymbolMap& ListsOf(const Symbol*) { return symbols; }
  ReferenceMap& ListsOf(const Reference*) { return references; }
  void AddEdge(const std::string& caller, const std::string& callee, std::string_view file, int64_t line,
               std::string_view call_type);
  void RemoveFile(const std::string& file);
  // One record unlinked from its lists, its texts released, its slot freed;
  // the lists' map entries stay.
  void DropSymbol(uint32_t id);
  void DropReference(uint32_t id);
  void DropEdge(uint32_t id);
  // Copies the arena's live texts once enough of it is dropped.
  void MaybeCompactTexts();

  // A record's fields as the plain records have them.
  const std::string& Text(uint32_t id) const { return texts.Text(id); }
  int64_t Number(int32_t v, uint64_t key) const { return v == kWide ? wide.at(key) : v; }
  int32_t StoreNumber(int64_t v, uint64_t key);
  void DropNumber(int32_t v, uint64_t key) {
    if (v == kWide) wide.erase(key);
  }
  enum Table : uint64_t { kSymbolTable = 0, kReferenceTable = 1, kEdgeTable = 2 };
  static uint64_t WideKey(Table t, uint32_t id, int field) {
    return (static_cast<uint64_t>(t) << 40) | (static_cast<uint64_t>(id) << 3) | static_cast<uint64_t>(field);
  }
  // The record-type argument only picks the overload.
  SymbolFields Fields(uint32_t id, const SymbolRecord*) const;
  ReferenceFields Fields(uint32_t id, const ReferenceRecord*) const;
  EdgeFields Fields(uint32_t id, const EdgeRecord*) const;
  const Slab<SymbolRecord>& Records(const SymbolRecord*) const { return symbol_records; }
  const Slab<ReferenceRecord>& Records(const ReferenceRecord*) const { return reference_records; }
  Symbol ToSymbol(uint32_t id) const;
  Reference ToReference(uint32_t id) const;
  CallEdge ToEdge(uint32_t id) const;
  // Live edges in index order.
  std::vector<uint32_t> EdgesInOrder() const;

  mutable std::string cached_file;
  mutable FileEntries* cached_entries = nullptr;
};

template <class F>
void GOBSymbolStore::Impl::EdgesOf(const std::string& name, bool incoming, F f) const {
  static const Chain kNoEdges;
  auto out_it = by_caller.find(name);
  const Chain& out = out_it == by_caller.end() ? kNoEdges : out_it->second;
  auto in_it = incoming ? by_callee.find(name) : by_callee.end();
  const Chain& in = in_it == by_callee.end() ? kNoEdges : in_it->second;
  // Both chains merged into index order; a self-edge is in both and is seen
  // as outgoing first.
  uint32_t o = out.first;
  uint32_t i = in.first;
  while (o != kNoId || i != kNoId) {
    if (i == kNoId || (o != kNoId && edge_records[o].seq <= edge_records[i].seq)) {
      const EdgeRecord& e = edge_records[o];
      f(std::string_view(e.caller->first), std::string_view(e.callee->first), true, o);
      o = e.caller_next;
    } else {
      const EdgeRecord& e = edge_records[i];
      f(std::string_view(e.caller->first), std::string_view(e.callee->first), false, i);
      i = e.callee_next;
    }
  }
}

// The read-only layout of an index loaded for queries: everything a query
// needs but the references, which stay in the file (their lists are by far
// the largest part) and are read list by list when asked for. The call
// edges are kept compact, their texts interned, with each name's edges as
// caller and as callee in index order.
struct QueryIndex {
  struct ReferenceList {
    uint64_t offset = 0;  // in the file: the list's encoding
    uint64_t count = 0;
  };
  struct References {
    std::unordered_map<std::string, ReferenceList> lists;
    const store::gob::Plan* list_plan = nullptr;  // the stream's lists onto std::vector<Reference>
  };
  struct CompactEdge {
    uint32_t caller, callee, file, call_type;
    int64_t line;
  };
  struct Edges {
    static constexpr uint32_t kNoName = UINT32_MAX;
    std::deque<std::string> names;                       // interned texts
    std::unordered_map<std::string_view, uint32_t> ids;  // into `names`
    std::vector<CompactEdge> list;                              // index order
    std::vector<uint32_t> out_begin, out;                // per name id: edges where it is the caller
    std::vector<uint32_t> in_begin, in;                  // ... the callee

    uint32_t Id(std::string_view text) const;
    uint32_t Intern(std::string_view text);
    // Fills out* and in* from `list`.
    void Index();
  };

  std::unordered_map<std::string, std::vector<Symbol>> symbols;
  References references;
  Edges edges;
  core::Time updated_at;
  int64_t version = 0;
  FileIndexMap file_index;
  int64_t symbol_count = 0;
  int64_t reference_count = 0;

  // Where the reference lists are read from: the file as it was loaded
  // (kept open, so a newer file renamed over it changes nothing here), and
  // what reading it learnt about the stream's types.
  std::unique_ptr<store::gob::FileSource> file;
  std::unique_ptr<store::gob::Reader> reader;
  std::shared_ptr<const store::gob::StreamTypes> types;
  uint64_t message_end = 0;

  // The stored references to `name`, in stored order.
  core::Result<std::vector<Reference>> ReferencesTo(const std::string& name) const;

  // The layout of store_query.h.
  std::optional<Symbol> FirstSymbol(const std::string& name) const;
  template <class F>
  void EdgesOf(const std::string& name, bool incoming, F f) const;
  CallEdge Edge(uint32_t e) const;
  std::optional<Reference> NthReference(const std::string& callee, const std::string& caller, std::string_view file,
                                        int64_t line, size_t nth) const;
};

template <class F>
void QueryIndex::EdgesOf(const std::string& name, bool incoming, F f) const {
  const uint32_t id = edges.Id(name);
  if (id == Edges::kNoName) return;
  const uint32_t* o = edges.out.data() + edges.out_begin[id];
  const uint32_t* o_end = edges.out.data() + edges.out_begin[id + 1];
  const uint32_t* i = edges.in.data() + edges.in_begin[id];
  const uint32_t* i_end = incoming ? edges.in.data() + edges.in_begin[id + 1] : i;
  while (o != o_end || i != i_end) {
    const bool outgoing = i == i_end || (o != o_end && *o <= *i);
    const uint32_t e = outgoing ? *o++ : *i++;
    const CompactEdge& x = edges.list[e];
    f(std::string_view(edges.names[x.caller]), std::string_view(edges.names[x.callee]), outgoing, e);
  }
}

// Writes the index in the file format, streaming straight from the layout
// above (no copy of the index is made).
core::Error EncodeImpl(const GOBSymbolStore::Impl& impl, store::gob::Sink* sink);

// Decodes the file content from a stream into an empty layout.
core::Error DecodeImpl(store::gob::Source* src, GOBSymbolStore::Impl* impl);

// Decodes the file content from a stream.
core::Error DecodeSymbolDataFrom(store::gob::Source* src, GobSymbolData* data);

// Reads the file for queries (QueryIndex); fails as DecodeSymbolDataFrom
// does on the same bytes. `file` is kept in the index.
core::Error DecodeForQueries(std::unique_ptr<store::gob::FileSource> file, QueryIndex* index);

}  // namespace quorix::trace
