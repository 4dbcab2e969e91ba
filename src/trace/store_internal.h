// The in-memory layout of GOBSymbolStore, shared by store.cpp (operations)
// and store_gob.cpp (file format). Not part of the package's interface.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time.h"
#include "trace/store.h"
#include "trace/symbols.h"

namespace quorix::store::gob {
class Sink;
class Source;
}

namespace quorix::trace {

// Lists by name. std::list keeps every element in place, so the per-file
// bookkeeping below can hold iterators and remove an element in O(1) while
// the list keeps its order. Pointers to map entries stay valid across
// rehashing, so entries are referred to by pointer.
using SymbolList = std::list<Symbol>;
using ReferenceList = std::list<Reference>;
using SymbolMap = std::unordered_map<std::string, SymbolList>;
using ReferenceMap = std::unordered_map<std::string, ReferenceList>;
using SymbolNode = SymbolMap::value_type;
using ReferenceNode = ReferenceMap::value_type;
using FileIndexMap = std::unordered_map<std::string, bool>;
using FileIndexNode = FileIndexMap::value_type;

struct EdgeEntry;
using EdgeList = std::list<EdgeEntry>;    // index order
using EdgeChain = std::list<EdgeEntry*>;  // the edges of one caller (or callee), in index order
using EdgeChainMap = std::unordered_map<std::string, EdgeChain>;
using EdgeChainNode = EdgeChainMap::value_type;

struct EdgeEntry {
  CallEdge edge;
  uint64_t seq = 0;  // position in index order; increases along EdgeList
  EdgeChainNode* caller_chain = nullptr;
  EdgeChain::iterator caller_pos;
  EdgeChainNode* callee_chain = nullptr;
  EdgeChain::iterator callee_pos;
};

// A reference seen from its file and line, with the list it is stored in.
struct LineRef {
  const ReferenceNode* list;
  const Reference* ref;
};

// Where the entries whose File field is one path are stored. Keyed by the
// entries' own File (what deletion compares), not by the SaveFile path.
struct FileEntries {
  std::vector<std::pair<SymbolNode*, SymbolList::iterator>> symbols;
  std::vector<std::pair<ReferenceNode*, ReferenceList::iterator>> references;
  std::vector<EdgeList::iterator> edges;
  // Per line, the references of the file on it, in stored order: for a
  // given list, the same relative order as in that list.
  std::unordered_map<int64_t, std::vector<LineRef>> refs_by_line;
};

struct GOBSymbolStore::Impl {
  SymbolMap symbols;
  ReferenceMap references;
  EdgeList edges;
  EdgeChainMap by_caller;
  EdgeChainMap by_callee;
  // Per-file bookkeeping for SaveFile, DeleteFile and LookupCallees. A
  // loaded index builds it on first use (BuildFiles): a command that only
  // asks who calls a name never pays for it. Guarded by files_mu once the
  // store is shared; writers hold the store's exclusive lock anyway.
  mutable std::unordered_map<std::string, FileEntries> files;
  mutable bool files_built = true;
  bool track_files = true;  // Add* maintain `files` as they go
  mutable std::mutex files_mu;
  FileIndexMap file_index;
  core::Time updated_at;
  int64_t version = kSymbolIndexVersion;
  uint64_t next_seq = 0;
  int64_t symbol_count = 0;
  int64_t reference_count = 0;

  // The bookkeeping of `file`, created on demand. One-entry cache, since
  // consecutive entries almost always share their file.
  FileEntries* EntriesFor(const std::string& file) const;
  // Makes `files` complete; cheap once built. Safe under a shared lock.
  void EnsureFiles() const;
  void AddSymbol(const std::string& key, const Symbol& s);
  void AddReference(const std::string& key, const Reference& r);
  void AddEdge(const CallEdge& e);
  void RemoveFile(const std::string& file);

  mutable std::string cached_file;
  mutable FileEntries* cached_entries = nullptr;
};

// Writes the index in the file format, streaming straight from the layout
// above (no copy of the index is made).
core::Error EncodeImpl(const GOBSymbolStore::Impl& impl, store::gob::Sink* sink);

// Decodes the file content from a stream.
core::Error DecodeSymbolDataFrom(store::gob::Source* src, GobSymbolData* data);

}  // namespace quorix::trace
