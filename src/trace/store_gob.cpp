// The file format of symbols.gob: one gobSymbolData value in the gob
// encoding. The field names and record names below are part of the format
// (a reader matches fields by name), as are the field types.
//
// Two sets of descriptors describe the same wire types: plain ones over
// GobSymbolData (for reading, and for writing plain data), and encode-only
// adapters that stream the store's own layout, so Persist never copies the
// index. Both produce the same definitions in the same order.

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/gob/gob_encoding.h"
#include "store/gob/gob_file.h"
#include "store/gob/gob_parts.h"
#include "trace/store_internal.h"

namespace quorix::trace {

namespace gob = store::gob;

namespace {

// Built once, on first use, and then shared by the plain, query and writing descriptors. The
// quoted names are what the file holds: a C++ member can be renamed freely, but changing a quoted
// name would leave that field unread in files written before.
gob::TypeRef<Symbol> SymbolType() {
  static const auto type = gob::RecordBuilder<Symbol>("Symbol")
                               .Field("Name", &Symbol::name)
                               .Field("Kind", &Symbol::kind)
                               .Field("File", &Symbol::file)
                               .Field("Line", &Symbol::line)
                               .Field("EndLine", &Symbol::end_line)
                               .Field("Signature", &Symbol::signature)
                               .Field("Receiver", &Symbol::receiver)
                               .Field("Package", &Symbol::package)
                               .Field("Exported", &Symbol::exported)
                               .Field("Language", &Symbol::language)
                               .Build();
  return type;
}

gob::TypeRef<Reference> ReferenceType() {
  static const auto type = gob::RecordBuilder<Reference>("Reference")
                               .Field("SymbolName", &Reference::symbol_name)
                               .Field("File", &Reference::file)
                               .Field("Line", &Reference::line)
                               .Field("Column", &Reference::column)
                               .Field("Context", &Reference::context)
                               .Field("CallerName", &Reference::caller_name)
                               .Field("CallerFile", &Reference::caller_file)
                               .Field("CallerLine", &Reference::caller_line)
                               .Build();
  return type;
}

// The plain list, EdgeTableType and EdgeListAdapter all take their element from here, so a field
// added here reaches reading and writing alike. EdgeTableType must then also reset it between
// edges.
gob::TypeRef<CallEdge> CallEdgeType() {
  static const auto type = gob::RecordBuilder<CallEdge>("CallEdge")
                               .Field("Caller", &CallEdge::caller)
                               .Field("Callee", &CallEdge::callee)
                               .Field("File", &CallEdge::file)
                               .Field("Line", &CallEdge::line)
                               .Field("CallType", &CallEdge::call_type)
                               .Build();
  return type;
}

// ---- plain descriptors ----

gob::TypeRef<GobSymbolData> PlainDataType() {
  static const auto type = [] {
    using SymbolsByName = decltype(SymbolIndex::symbols);
    using ReferencesByName = decltype(SymbolIndex::references);
    auto index = gob::RecordBuilder<SymbolIndex>("SymbolIndex")
                     .Field("Symbols", &SymbolIndex::symbols,
                            gob::MapOf<SymbolsByName>(gob::TypeFor<std::string>(), gob::ListOf<Symbol>(SymbolType())))
                     .Field("References", &SymbolIndex::references,
                            gob::MapOf<ReferencesByName>(gob::TypeFor<std::string>(),
                                                         gob::ListOf<Reference>(ReferenceType())))
                     .Field("CallGraph", &SymbolIndex::call_graph, gob::ListOf<CallEdge>(CallEdgeType()))
                     .Field("UpdatedAt", &SymbolIndex::updated_at)
                     .Field("Version", &SymbolIndex::version)
                     .Build();
    return gob::RecordBuilder<GobSymbolData>("gobSymbolData")
        .Field("Index", &GobSymbolData::index, index)
        .Field("FileIndex", &GobSymbolData::file_index)
        .Build();
  }();
  return type;
}

// ---- read-only descriptors for queries ----

const std::shared_ptr<const gob::Type>& ReferenceListType() {
  // ReferencesTo decodes with this type and the plan saved while ReferenceListsType read the map.
  // That plan was made for this same element type, so the two uses have to stay in step.
  static const std::shared_ptr<const gob::Type> type = gob::ListOf<Reference>(ReferenceType()).node();
  return type;
}

// Types only ever read.
class DecodeOnly : public gob::Type {
 public:
  using gob::Type::Type;
  // These three are stubs, and unlike EncodeOnly::Decode they do not report misuse: writing
  // through such a type would put out no bytes for the value. Descriptors built on it must go to a
  // decoder only.
  bool IsZero(const void*) const override { return false; }
  uint64_t Size(const void*, gob::SizeState*) const override { return 0; }
  void Encode(const void*, gob::Writer*) const override {}
};

// The References map: only the place in the file and the length of every
// list are kept. Its records are read by their fields' types in the stream
// without keeping them; every field a Reference has is a text or an
// integer, whose reading checks exactly what skipping it checks, so a
// damaged file fails as with the plain descriptors.
class ReferenceListsType final : public DecodeOnly {
 public:
  ReferenceListsType()
      : DecodeOnly(gob::Kind::kMap, "", typeid(QueryIndex::References)),
        key_(gob::TypeFor<std::string>().node()),
        list_(ReferenceListType()) {}
  const gob::Type* key() const override { return key_.get(); }
  const gob::Type* elem() const override { return list_.get(); }
  // Walks the whole map once but keeps just a name, an offset and a count per list. The walk
  // cannot be cut short, because a gob record carries no length of its own and the next key is
  // found only by reading through the fields before it.
  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    auto& refs = *static_cast<QueryIndex::References*>(v);
    gob::Reader* r = st->r;
    uint64_t count;
    if (!r->GetCount(&count, "map")) return false;
    // An entry takes at least two bytes, one for the key's length and one for the list's count.
    // With 11 bytes left, at most 5 entries fit, so a count of 6 is refused before any memory is
    // reserved for it.
    if (count > r->MessageLeft() / 2) return r->Fail("gob: map length exceeds input size");
    refs.lists.clear();
    refs.lists.reserve(gob::ReserveCount<std::pair<std::string, QueryIndex::ReferenceList>>(count, r->MessageLeft()));
    // Kept for ReferencesTo, which later decodes a single list without going through the map
    // again.
    refs.list_plan = plan.elem;
    // The map's plan leads to the list's plan, and that one to the record's, whose fields carry
    // the wire ids to skip by.
    const gob::Plan& record = *plan.elem->elem;
    auto skip_field = [&](size_t f) { return st->Skip(record.fields[f].wire_id); };
    std::string key;
    for (uint64_t i = 0; i < count; ++i) {
      if (!key_->Decode(st, *plan.key, &key)) return false;
      QueryIndex::ReferenceList list;
      // The offset is taken before the count is read, so decoding from it later sees a complete
      // list, count included. Taken one step later, the first record would be read as the count.
      list.offset = r->Position();
      if (!r->GetCount(&list.count, "list")) return false;
      for (uint64_t j = 0; j < list.count; ++j) {
        if (!gob::detail::ReadFields(r, record.fields.size(), skip_field)) return false;
      }
      refs.lists.insert_or_assign(key, list);  // a repeated key: the last list wins
    }
    return true;
  }

 private:
  std::shared_ptr<const gob::Type> key_;
  std::shared_ptr<const gob::Type> list_;
};

// The CallGraph list, read edge by edge into one scratch record and kept
// compact, its texts interned.
class EdgeTableType final : public DecodeOnly {
 public:
  EdgeTableType() : DecodeOnly(gob::Kind::kList, "", typeid(QueryIndex::Edges)), elem_(CallEdgeType().node()) {}
  const gob::Type* elem() const override { return elem_.get(); }
  // One scratch record serves all edges, so only the numbers and each distinct text stay in
  // memory.
  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    auto& edges = *static_cast<QueryIndex::Edges*>(v);
    gob::Reader* r = st->r;
    uint64_t count;
    if (!r->GetCount(&count, "list")) return false;
    edges.list.clear();
    edges.list.reserve(gob::ReserveCount<QueryIndex::CompactEdge>(count, r->MessageLeft()));
    CallEdge e;
    // Consecutive edges mostly share their file and caller: one lookup each.
    uint32_t file = QueryIndex::Edges::kNoName, caller = file, call_type = file;
    std::string last_file, last_caller, last_call_type;
    // Returns the number of `text`, asking the table only when the text differs from the previous
    // edge's. The kNoName test matters for the first edge: an empty caller equals the still empty
    // last_caller, yet it has no number and must be interned.
    auto intern = [&](const std::string& text, std::string* last, uint32_t* id) {
      if (*id == QueryIndex::Edges::kNoName || text != *last) {
        *id = edges.Intern(text);
        *last = text;
      }
      return *id;
    };
    for (uint64_t i = 0; i < count; ++i) {
      // Fields missing from the stream are zero, as in a fresh record.
      e.caller.clear();
      e.callee.clear();
      e.file.clear();
      e.line = 0;
      e.call_type.clear();
      if (!elem_->Decode(st, *plan.elem, &e)) return false;
      // The callee goes straight to Intern, without a remembered last text. All four texts share
      // one table, so equal texts get the same number whichever field they come from.
      edges.list.push_back(QueryIndex::CompactEdge{intern(e.caller, &last_caller, &caller), edges.Intern(e.callee),
                                                   intern(e.file, &last_file, &file),
                                                   intern(e.call_type, &last_call_type, &call_type), e.line});
    }
    return true;
  }

 private:
  std::shared_ptr<const gob::Type> elem_;
};

// In the file the indexed paths sit beside the index, not inside it, so reading needs this outer
// record. DecodeForQueries then moves the paths into the QueryIndex.
struct QueryFile {
  QueryIndex index;
  FileIndexMap file_index;
};

// Uses the same record and field names as PlainDataType, so it reads the same file; only
// References and CallGraph land in other C++ forms. A field added to the format has to be added
// here, in PlainDataType and in ViewDataType.
gob::TypeRef<QueryFile> QueryDataType() {
  static const auto type = [] {
    using SymbolsByName = decltype(QueryIndex::symbols);
    auto index =
        gob::RecordBuilder<QueryIndex>("SymbolIndex")
            .Field("Symbols", &QueryIndex::symbols,
                   gob::MapOf<SymbolsByName>(gob::TypeFor<std::string>(), gob::ListOf<Symbol>(SymbolType())))
            .Field("References", &QueryIndex::references,
                   gob::TypeRef<QueryIndex::References>(std::make_shared<ReferenceListsType>()))
            .Field("CallGraph", &QueryIndex::edges, gob::TypeRef<QueryIndex::Edges>(std::make_shared<EdgeTableType>()))
            .Field("UpdatedAt", &QueryIndex::updated_at)
            .Field("Version", &QueryIndex::version)
            .Build();
    return gob::RecordBuilder<QueryFile>("gobSymbolData")
        .Field("Index", &QueryFile::index, index)
        .Field("FileIndex", &QueryFile::file_index)
        .Build();
  }();
  return type;
}

// ---- descriptors that read straight into the writer's layout ----

// Each field of the file's index, read record by record into the layout: a
// load never holds the plain lists and the layout at once, and never makes
// a record it then copies.
struct SymbolsInto {
  GOBSymbolStore::Impl* impl = nullptr;
};
struct ReferencesInto {
  GOBSymbolStore::Impl* impl = nullptr;
};
struct EdgesInto {
  GOBSymbolStore::Impl* impl = nullptr;
};
struct IndexInto {
  SymbolsInto symbols;
  ReferencesInto references;
  EdgesInto edges;
  core::Time updated_at;
  int64_t version = 0;
};
struct DataInto {
  IndexInto index;
  FileIndexMap file_index;
};

// The Symbols or References map: every list's records, one scratch record
// at a time, appended to the list of its key.
template <class Into, class R>
class ListsIntoType final : public DecodeOnly {
 public:
  ListsIntoType(std::shared_ptr<const gob::Type> record)
      : DecodeOnly(gob::Kind::kMap, "", typeid(Into)),
        key_(gob::TypeFor<std::string>().node()),
        record_(record),
        list_(gob::ListOf<R>(gob::TypeRef<R>(std::move(record))).node()) {}
  const gob::Type* key() const override { return key_.get(); }
  const gob::Type* elem() const override { return list_.get(); }
  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    GOBSymbolStore::Impl& d = *static_cast<Into*>(v)->impl;
    gob::Reader* r = st->r;
    uint64_t count;
    if (!r->GetCount(&count, "map")) return false;
    if (count > r->MessageLeft() / 2) return r->Fail("gob: map length exceeds input size");
    auto& map = d.ListsOf(static_cast<const R*>(nullptr));
    map.reserve(gob::ReserveCount<ListNode>(count, r->MessageLeft()));
    std::string key;
    R rec;
    for (uint64_t i = 0; i < count; ++i) {
      if (!key_->Decode(st, *plan.key, &key)) return false;
      auto [it, fresh] = map.try_emplace(key);
      ListNode* node = &*it;
      if (!fresh) d.ClearList(node, static_cast<const R*>(nullptr));  // a repeated key: the last list wins
      uint64_t n;
      if (!r->GetCount(&n, "list")) return false;
      for (uint64_t j = 0; j < n; ++j) {
        rec = R();  // fields missing from the stream are zero
        if (!record_->Decode(st, *plan.elem->elem, &rec)) return false;
        d.Add(node, rec);
      }
    }
    return true;
  }

 private:
  std::shared_ptr<const gob::Type> key_;
  std::shared_ptr<const gob::Type> record_;
  std::shared_ptr<const gob::Type> list_;
};

// The CallGraph list, edge by edge.
class EdgesIntoType final : public DecodeOnly {
 public:
  EdgesIntoType() : DecodeOnly(gob::Kind::kList, "", typeid(EdgesInto)), elem_(CallEdgeType().node()) {}
  const gob::Type* elem() const override { return elem_.get(); }
  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    GOBSymbolStore::Impl& d = *static_cast<EdgesInto*>(v)->impl;
    uint64_t count;
    if (!st->r->GetCount(&count, "list")) return false;
    CallEdge e;
    for (uint64_t i = 0; i < count; ++i) {
      e.caller.clear();
      e.callee.clear();
      e.file.clear();
      e.line = 0;
      e.call_type.clear();
      if (!elem_->Decode(st, *plan.elem, &e)) return false;
      d.AddEdge(e.caller, e.callee, e.file, e.line, e.call_type);
    }
    return true;
  }

 private:
  std::shared_ptr<const gob::Type> elem_;
};

gob::TypeRef<DataInto> IntoDataType() {
  static const auto type = [] {
    auto index =
        gob::RecordBuilder<IndexInto>("SymbolIndex")
            .Field("Symbols", &IndexInto::symbols,
                   gob::TypeRef<SymbolsInto>(
                       std::make_shared<ListsIntoType<SymbolsInto, Symbol>>(SymbolType().node())))
            .Field("References", &IndexInto::references,
                   gob::TypeRef<ReferencesInto>(
                       std::make_shared<ListsIntoType<ReferencesInto, Reference>>(ReferenceType().node())))
            .Field("CallGraph", &IndexInto::edges, gob::TypeRef<EdgesInto>(std::make_shared<EdgesIntoType>()))
            .Field("UpdatedAt", &IndexInto::updated_at)
            .Field("Version", &IndexInto::version)
            .Build();
    return gob::RecordBuilder<DataInto>("gobSymbolData")
        .Field("Index", &DataInto::index, index)
        .Field("FileIndex", &DataInto::file_index)
        .Build();
  }();
  return type;
}

// ---- encode-only adapters over the store's layout ----

class EncodeOnly : public gob::Type {
 public:
  using gob::Type::Type;
  // Reading into the view would mean writing through pointers to const store entries, so it is
  // reported as a decode failure.
  bool Decode(gob::DecodeState* st, const gob::Plan&, void*) const override {
    return st->r->Fail("gob: the store layout is written, never read, through this type");
  }
};

// A text the layout keeps elsewhere (the pool, the arena), seen in place.
class TextViewType final : public EncodeOnly {
 public:
  TextViewType() : EncodeOnly(gob::Kind::kString, "", typeid(std::string_view)) {}
  bool IsZero(const void* v) const override { return static_cast<const std::string_view*>(v)->empty(); }
  uint64_t Size(const void* v, gob::SizeState*) const override {
    size_t n = static_cast<const std::string_view*>(v)->size();
    return gob::UintSize(n) + n;
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const auto* s = static_cast<const std::string_view*>(v);
    w->PutBytes(s->data(), s->size());
  }
};

gob::TypeRef<std::string_view> TextView() {
  static const gob::TypeRef<std::string_view> type(std::make_shared<TextViewType>());
  return type;
}

using Impl = GOBSymbolStore::Impl;

// The layout's records under the wire records' names and fields, in the
// same order (SymbolType, ReferenceType, CallEdgeType), so the stream is
// the same.
std::shared_ptr<const gob::Type> SymbolFieldsType() {
  static const auto type = gob::RecordBuilder<SymbolFields>("Symbol")
                               .Field("Name", &SymbolFields::name, TextView())
                               .Field("Kind", &SymbolFields::kind, TextView())
                               .Field("File", &SymbolFields::file, TextView())
                               .Field("Line", &SymbolFields::line)
                               .Field("EndLine", &SymbolFields::end_line)
                               .Field("Signature", &SymbolFields::signature, TextView())
                               .Field("Receiver", &SymbolFields::receiver, TextView())
                               .Field("Package", &SymbolFields::package, TextView())
                               .Field("Exported", &SymbolFields::exported)
                               .Field("Language", &SymbolFields::language, TextView())
                               .Build();
  return type.node();
}

std::shared_ptr<const gob::Type> ReferenceFieldsType() {
  static const auto type = gob::RecordBuilder<ReferenceFields>("Reference")
                               .Field("SymbolName", &ReferenceFields::symbol_name, TextView())
                               .Field("File", &ReferenceFields::file, TextView())
                               .Field("Line", &ReferenceFields::line)
                               .Field("Column", &ReferenceFields::column)
                               .Field("Context", &ReferenceFields::context, TextView())
                               .Field("CallerName", &ReferenceFields::caller_name, TextView())
                               .Field("CallerFile", &ReferenceFields::caller_file, TextView())
                               .Field("CallerLine", &ReferenceFields::caller_line)
                               .Build();
  return type.node();
}

std::shared_ptr<const gob::Type> EdgeFieldsType() {
  static const auto type = gob::RecordBuilder<EdgeFields>("CallEdge")
                               .Field("Caller", &EdgeFields::caller, TextView())
                               .Field("Callee", &EdgeFields::callee, TextView())
                               .Field("File", &EdgeFields::file, TextView())
                               .Field("Line", &EdgeFields::line)
                               .Field("CallType", &EdgeFields::call_type, TextView())
                               .Build();
  return type.node();
}

// ---- writing a large index on every core ----
//
// Writing the index is two passes over it (its length, which comes first,
// then its bytes) on the thread that holds the store's lock, while a
// from-scratch run's other threads wait for it. The long sequences (the
// lists by name, the call edges) are therefore sized and encoded in parts
// on every core: the bytes of a record depend on nothing outside it.

// Work is shared out by blocks of items; a part to encode is whole blocks
// of about kPartBytes.
constexpr size_t kBlock = 16;
constexpr uint64_t kPartBytes = 128u << 10;

size_t Workers(size_t n) { return std::min(gob::PartWorkers(), n / (kBlock * 64)); }

// The sum of size(i, state) over items [0, n); `blocks` gets each block's.
template <class F>
uint64_t SizeAll(size_t n, gob::SizeState* st, std::vector<uint64_t>* blocks, F size) {
  const size_t nblocks = (n + kBlock - 1) / kBlock;
  blocks->assign(nblocks, 0);
  auto size_block = [&](size_t b, gob::SizeState* s) {
    uint64_t sum = 0;
    for (size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) sum += size(i, s);
    (*blocks)[b] = sum;
  };
  const size_t workers = Workers(n);
  if (workers <= 1) {
    for (size_t b = 0; b < nblocks; ++b) size_block(b, st);
  } else {
    std::atomic<size_t> next{0};
    std::vector<gob::SizeState> states(workers);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < workers; ++t) {
      states[t].float_bounds = st->float_bounds;
      pool.emplace_back([&, t] {
        for (size_t b; (b = next.fetch_add(1)) < nblocks;) size_block(b, &states[t]);
      });
    }
    for (std::thread& th : pool) th.join();
    for (const gob::SizeState& s : states) {
      if (!s.err.ok() && st->err.ok()) st->err = s.err;
      st->floats += s.floats;
    }
  }
  uint64_t total = 0;
  for (uint64_t x : *blocks) total += x;
  return total;
}

// Writes encode(i, writer) for items [0, n) to `w`, in order, in parts of
// about kPartBytes encoded on every core (gob::EncodeParts). `blocks` are
// SizeAll's, to cut the parts.
template <class F>
void EncodeAll(size_t n, const std::vector<uint64_t>& blocks, gob::Writer* w, F encode) {
  const size_t workers = blocks.size() == (n + kBlock - 1) / kBlock ? Workers(n) : 0;
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) encode(i, w);
    return;
  }
  std::vector<size_t> cuts{0};  // in items
  uint64_t bytes = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    bytes += blocks[b];
    if (bytes >= kPartBytes || b + 1 == blocks.size()) {
      cuts.push_back(std::min(n, (b + 1) * kBlock));
      bytes = 0;
    }
  }
  gob::EncodeParts(cuts.size() - 1, workers, w, [&](size_t p, gob::Writer* pw) {
    for (size_t i = cuts[p]; i < cuts[p + 1]; ++i) encode(i, pw);
  });
}

// A list of one name: the records on a Chain (`v`), each written as its
// wire record.
template <class R>
class ChainAdapter final : public EncodeOnly {
 public:
  ChainAdapter(const Impl& d, std::shared_ptr<const gob::Type> elem)
      : EncodeOnly(gob::Kind::kList, "", typeid(ChainAdapter<R>)), d_(d), elem_(std::move(elem)) {}
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void* v) const override { return static_cast<const Chain*>(v)->empty(); }
  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const Chain& c = *static_cast<const Chain*>(v);
    uint64_t n = gob::UintSize(c.size);
    for (uint32_t id = c.first; id != kNoId; id = d_.Records(kRecord)[id].next) {
      auto out = d_.Fields(id, kRecord);
      n += elem_->Size(&out, st);
    }
    return n;
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const Chain& c = *static_cast<const Chain*>(v);
    w->PutUint(c.size);
    for (uint32_t id = c.first; id != kNoId; id = d_.Records(kRecord)[id].next) {
      auto out = d_.Fields(id, kRecord);
      elem_->Encode(&out, w);
    }
  }

 private:
  static constexpr const R* kRecord = nullptr;  // picks the overloads
  const Impl& d_;
  std::shared_ptr<const gob::Type> elem_;
};

// The edge list: the live edges' ids in index order (`v`).
class EdgeListAdapter final : public EncodeOnly {
 public:
  explicit EdgeListAdapter(const Impl& d)
      : EncodeOnly(gob::Kind::kList, "", typeid(EdgeListAdapter)), d_(d), elem_(EdgeFieldsType()) {}
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void* v) const override { return static_cast<const std::vector<uint32_t>*>(v)->empty(); }
  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const auto& ids = *static_cast<const std::vector<uint32_t>*>(v);
    return gob::UintSize(ids.size()) + SizeAll(ids.size(), st, &blocks_, [&](size_t i, gob::SizeState* s) {
             EdgeFields out = d_.Fields(ids[i], kRecord);
             return elem_->Size(&out, s);
           });
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const auto& ids = *static_cast<const std::vector<uint32_t>*>(v);
    w->PutUint(ids.size());
    EncodeAll(ids.size(), blocks_, w, [&](size_t i, gob::Writer* pw) {
      EdgeFields out = d_.Fields(ids[i], kRecord);
      elem_->Encode(&out, pw);
    });
  }

 private:
  static constexpr const EdgeRecord* kRecord = nullptr;
  const Impl& d_;
  std::shared_ptr<const gob::Type> elem_;
  mutable std::vector<uint64_t> blocks_;  // of the last Size, for Encode's parts
};

// A map of lists by name (`v`: its entries in key order), written as one
// sequence of items: each entry's key and count, then its records. Parts
// of that sequence are sized and encoded on every core, a name with
// thousands of calls as well as many names with few.
template <class R>
class ChainMapAdapter final : public EncodeOnly {
  using Entries = std::vector<const ListNode*>;
  static constexpr uint32_t kHeader = 1u << 31;  // an item that is entry (item & ~kHeader)

 public:
  ChainMapAdapter(const Impl& d, std::shared_ptr<const gob::Type> list, std::shared_ptr<const gob::Type> record)
      : EncodeOnly(gob::Kind::kMap, "", typeid(ChainMapAdapter<R>)),
        d_(d),
        key_(gob::TypeFor<std::string>().node()),
        list_(std::move(list)),
        record_(std::move(record)) {}
  const gob::Type* key() const override { return key_.get(); }
  const gob::Type* elem() const override { return list_.get(); }
  bool IsZero(const void*) const override { return false; }  // the maps always exist
  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const Entries& m = *static_cast<const Entries*>(v);
    if (!Flatten(m)) {
      uint64_t n = gob::UintSize(m.size());
      for (const ListNode* e : m) n += key_->Size(&e->first, st) + list_->Size(&e->second, st);
      return n;
    }
    return gob::UintSize(m.size()) + SizeAll(items_.size(), st, &blocks_, [&](size_t i, gob::SizeState* s) {
             const uint32_t item = items_[i];
             if (item & kHeader) {
               const ListNode* e = m[item & ~kHeader];
               return key_->Size(&e->first, s) + gob::UintSize(e->second.size);
             }
             auto out = d_.Fields(item, kRecord);
             return record_->Size(&out, s);
           });
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const Entries& m = *static_cast<const Entries*>(v);
    w->PutUint(m.size());
    if (!Flatten(m)) {
      for (const ListNode* e : m) {
        key_->Encode(&e->first, w);
        list_->Encode(&e->second, w);
      }
      return;
    }
    EncodeAll(items_.size(), blocks_, w, [&](size_t i, gob::Writer* pw) {
      const uint32_t item = items_[i];
      if (item & kHeader) {
        const ListNode* e = m[item & ~kHeader];
        key_->Encode(&e->first, pw);
        pw->PutUint(e->second.size);
        return;
      }
      auto out = d_.Fields(item, kRecord);
      record_->Encode(&out, pw);
    });
  }

 private:
  static constexpr const R* kRecord = nullptr;  // picks the overloads
  // The item sequence of `m` (kept for Encode); false when ids would not
  // fit beside the header bit, which only a store of billions of records
  // has: it is then written on one thread.
  bool Flatten(const Entries& m) const {
    const auto& slab = d_.Records(kRecord);
    if (slab.end() >= kHeader || m.size() >= kHeader) return false;
    if (flat_for_ == &m) return true;
    items_.clear();
    for (size_t i = 0; i < m.size(); ++i) {
      items_.push_back(kHeader | static_cast<uint32_t>(i));
      for (uint32_t id = m[i]->second.first; id != kNoId; id = slab[id].next) items_.push_back(id);
    }
    flat_for_ = &m;
    return true;
  }

  const Impl& d_;
  std::shared_ptr<const gob::Type> key_;
  std::shared_ptr<const gob::Type> list_;
  std::shared_ptr<const gob::Type> record_;
  mutable const Entries* flat_for_ = nullptr;
  mutable std::vector<uint32_t> items_;
  mutable std::vector<uint64_t> blocks_;  // of the last Size, for Encode's parts
};

// A map given as a vector of entry pointers in key order (so equal indexes
// give equal files).
template <class Node>
class MapAdapter final : public EncodeOnly {
  using Entries = std::vector<const Node*>;

 public:
  MapAdapter(std::shared_ptr<const gob::Type> elem)
      : EncodeOnly(gob::Kind::kMap, "", typeid(MapAdapter<Node>)),
        key_(gob::TypeFor<std::string>().node()),
        elem_(std::move(elem)) {}
  const gob::Type* key() const override { return key_.get(); }
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void*) const override { return false; }  // the maps always exist
  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const Entries& m = *static_cast<const Entries*>(v);
    uint64_t n = gob::UintSize(m.size());
    for (const Node* e : m) n += key_->Size(&e->first, st) + elem_->Size(&e->second, st);
    return n;
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const Entries& m = *static_cast<const Entries*>(v);
    w->PutUint(m.size());
    for (const Node* e : m) {
      key_->Encode(&e->first, w);
      elem_->Encode(&e->second, w);
    }
  }

 private:
  std::shared_ptr<const gob::Type> key_;
  std::shared_ptr<const gob::Type> elem_;
};

// What Persist hands the encoder: the store's maps as entry pointers in key
// order and its edges in index order.
struct IndexView {
  std::vector<const ListNode*> symbols;
  std::vector<const ListNode*> references;
  std::vector<uint32_t> edges;
  core::Time updated_at;
  int64_t version = 0;
};

struct DataView {
  IndexView index;
  std::vector<const FileIndexNode*> file_index;
};

// The descriptors of one layout: they read it through `d`.
gob::TypeRef<DataView> ViewDataType(const Impl& d) {
  using Entries = std::vector<const ListNode*>;
  auto symbols = gob::TypeRef<Entries>(std::make_shared<ChainMapAdapter<SymbolRecord>>(
      d, std::make_shared<ChainAdapter<SymbolRecord>>(d, SymbolFieldsType()), SymbolFieldsType()));
  auto references = gob::TypeRef<Entries>(std::make_shared<ChainMapAdapter<ReferenceRecord>>(
      d, std::make_shared<ChainAdapter<ReferenceRecord>>(d, ReferenceFieldsType()), ReferenceFieldsType()));
  auto edges = gob::TypeRef<std::vector<uint32_t>>(std::make_shared<EdgeListAdapter>(d));
  auto files = gob::TypeRef<std::vector<const FileIndexNode*>>(
      std::make_shared<MapAdapter<FileIndexNode>>(gob::TypeFor<bool>().node()));
  auto index = gob::RecordBuilder<IndexView>("SymbolIndex")
                   .Field("Symbols", &IndexView::symbols, symbols)
                   .Field("References", &IndexView::references, references)
                   .Field("CallGraph", &IndexView::edges, edges)
                   .Field("UpdatedAt", &IndexView::updated_at)
                   .Field("Version", &IndexView::version)
                   .Build();
  return gob::RecordBuilder<DataView>("gobSymbolData")
      .Field("Index", &DataView::index, index)
      .Field("FileIndex", &DataView::file_index, files)
      .Build();
}

// Collects pointers, so no key or list is copied. Map keys are unique, so two entries never
// compare equal and the unstable std::sort still gives one fixed order.
template <class Map>
std::vector<const typename Map::value_type*> SortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

}  // namespace

core::Error EncodeImpl(const GOBSymbolStore::Impl& impl, gob::Sink* sink) {
  DataView view;
  view.index.symbols = SortedEntries(impl.symbols);
  view.index.references = SortedEntries(impl.references);
  view.index.edges = impl.EdgesInOrder();
  view.index.updated_at = impl.updated_at;
  view.index.version = impl.version;
  view.file_index = SortedEntries(impl.file_index);
  return gob::Encode(ViewDataType(impl), view, sink);
}

// Goes through the plain descriptors, so a Snapshot or hand-built data can be encoded without a
// store.
core::Result<std::string> EncodeSymbolData(const GobSymbolData& data) {
  return gob::EncodeToString(PlainDataType(), data);
}

core::Error DecodeSymbolData(std::string_view bytes, GobSymbolData* data) {
  return gob::DecodeBytes(PlainDataType(), bytes, data);
}

// Reads into a local record first, so `index` is untouched if decoding fails. On success the index
// takes over the file, the reader and the stream's types, which ReferencesTo needs for later
// reads.
core::Error DecodeForQueries(std::unique_ptr<gob::FileSource> file, QueryIndex* index) {
  QueryFile data;
  auto reader = std::make_unique<gob::Reader>(file.get());
  std::shared_ptr<const gob::StreamTypes> types;
  core::Error err = gob::DecodeValue(QueryDataType().get(), reader.get(), &data, &types);
  if (!err.ok()) return err;
  *index = std::move(data.index);
  index->file_index = std::move(data.file_index);
  // Runs once all edges and names are in place, since the grouping arrays are sized by both.
  index->edges.Index();
  for (const auto& [name, list] : index->symbols) index->symbol_count += static_cast<int64_t>(list.size());
  for (const auto& [name, list] : index->references.lists) index->reference_count += static_cast<int64_t>(list.count);
  // The value ends here. ReferencesTo passes this position on as the end of its forked reader, so
  // a late read stays within the decoded value.
  index->message_end = reader->Position();
  // The reader was built on the bare pointer to this source. Moving the unique_ptr does not move
  // the source, so the reader stays valid as long as the index keeps the file.
  index->file = std::move(file);
  index->reader = std::move(reader);
  index->types = std::move(types);
  return core::Error();
}

// An unknown name is answered without touching the file. Otherwise a forked reader starts at the
// list's recorded offset and decodes that one list in full; nothing is cached, so asking again
// reads again. Lookups under the shared lock each work on their own fork instead of moving the
// common reader.
core::Result<std::vector<Reference>> QueryIndex::ReferencesTo(const std::string& name) const {
  std::vector<Reference> out;
  auto it = references.lists.find(name);
  if (it == references.lists.end()) return out;
  auto fork = reader->Fork(it->second.offset, message_end, 64u << 10);
  core::Error err = gob::DecodeMore(*types, ReferenceListType().get(), *references.list_plan, fork.get(), &out);
  if (!err.ok()) return err;
  return out;
}

core::Error DecodeImpl(gob::Source* src, GOBSymbolStore::Impl* impl) {
  DataInto into;
  into.index.symbols.impl = impl;
  into.index.references.impl = impl;
  into.index.edges.impl = impl;
  core::Error err = gob::Decode(IntoDataType(), src, &into);
  if (!err.ok()) return err;
  impl->file_index = std::move(into.file_index);
  impl->updated_at = into.index.updated_at;
  impl->version = into.index.version;
  return core::Error();
}

// The whole-index read behind Load, EnsureFull and Snapshot; unlike DecodeForQueries it copies out
// every reference and leaves the source with the caller.
core::Error DecodeSymbolDataFrom(gob::Source* src, GobSymbolData* data) {
  return gob::Decode(PlainDataType(), src, data);
}

}  // namespace quorix::trace
