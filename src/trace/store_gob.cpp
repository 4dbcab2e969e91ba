// The file format of symbols.gob: one gobSymbolData value in the gob
// encoding. The field names and record names below are part of the format
// (a reader matches fields by name), as are the field types.
//
// Two sets of descriptors describe the same wire types: plain ones over
// GobSymbolData (for reading, and for writing plain data), and encode-only
// adapters that stream the store's own layout, so Persist never copies the
// index. Both produce the same definitions in the same order.

#include <algorithm>

#include "store/gob_encoding.h"
#include "trace/store_internal.h"

namespace quorix::trace {

namespace gob = store::gob;

namespace {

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

// ---- encode-only adapters over the store's layout ----

// What Persist hands the encoder: the store's maps as entry pointers in key
// order (so equal indexes give equal files) and its edge list.
struct IndexView {
  std::vector<const SymbolNode*> symbols;
  std::vector<const ReferenceNode*> references;
  const EdgeList* edges = nullptr;
  core::Time updated_at;
  int64_t version = 0;
};

struct DataView {
  IndexView index;
  std::vector<const FileIndexNode*> file_index;
};

class EncodeOnly : public gob::Type {
 public:
  using gob::Type::Type;
  bool Decode(gob::DecodeState* st, const gob::Plan&, void*) const override {
    return st->r->Fail("gob: the store layout is written, never read, through this type");
  }
};

// A list: a std::list of elements encoded by `elem`. `v` is the list itself.
template <class L>
class ListAdapter final : public EncodeOnly {
 public:
  explicit ListAdapter(std::shared_ptr<const gob::Type> elem)
      : EncodeOnly(gob::Kind::kList, "", typeid(L)), elem_(std::move(elem)) {}
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void* v) const override { return static_cast<const L*>(v)->empty(); }
  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const L& l = *static_cast<const L*>(v);
    uint64_t n = gob::UintSize(l.size());
    for (const auto& e : l) n += elem_->Size(&e, st);
    return n;
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const L& l = *static_cast<const L*>(v);
    w->PutUint(l.size());
    for (const auto& e : l) elem_->Encode(&e, w);
  }

 private:
  std::shared_ptr<const gob::Type> elem_;
};

// The edge list. `v` points at the view's `const EdgeList*`.
class EdgeListAdapter final : public EncodeOnly {
 public:
  EdgeListAdapter() : EncodeOnly(gob::Kind::kList, "", typeid(EdgeList)), elem_(CallEdgeType().node()) {}
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void* v) const override { return List(v).empty(); }
  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const EdgeList& l = List(v);
    uint64_t n = gob::UintSize(l.size());
    for (const EdgeEntry& e : l) n += elem_->Size(&e.edge, st);
    return n;
  }
  void Encode(const void* v, gob::Writer* w) const override {
    const EdgeList& l = List(v);
    w->PutUint(l.size());
    for (const EdgeEntry& e : l) elem_->Encode(&e.edge, w);
  }

 private:
  static const EdgeList& List(const void* v) { return **static_cast<const EdgeList* const*>(v); }
  std::shared_ptr<const gob::Type> elem_;
};

// A map given as a vector of entry pointers; `v` is that vector.
template <class Node>
class MapAdapter final : public EncodeOnly {
  using Entries = std::vector<const Node*>;

 public:
  MapAdapter(std::shared_ptr<const gob::Type> elem)
      : EncodeOnly(gob::Kind::kMap, "", typeid(Entries)),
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

gob::TypeRef<DataView> ViewDataType() {
  static const auto type = [] {
    using SymbolEntries = std::vector<const SymbolNode*>;
    using ReferenceEntries = std::vector<const ReferenceNode*>;
    using FileEntriesList = std::vector<const FileIndexNode*>;
    auto symbols = gob::TypeRef<SymbolEntries>(std::make_shared<MapAdapter<SymbolNode>>(
        std::make_shared<ListAdapter<SymbolList>>(SymbolType().node())));
    auto references = gob::TypeRef<ReferenceEntries>(std::make_shared<MapAdapter<ReferenceNode>>(
        std::make_shared<ListAdapter<ReferenceList>>(ReferenceType().node())));
    auto edges = gob::TypeRef<const EdgeList*>(std::make_shared<EdgeListAdapter>());
    auto files = gob::TypeRef<FileEntriesList>(std::make_shared<MapAdapter<FileIndexNode>>(gob::TypeFor<bool>().node()));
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
  }();
  return type;
}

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
  view.index.edges = &impl.edges;
  view.index.updated_at = impl.updated_at;
  view.index.version = impl.version;
  view.file_index = SortedEntries(impl.file_index);
  return gob::Encode(ViewDataType(), view, sink);
}

core::Result<std::string> EncodeSymbolData(const GobSymbolData& data) {
  return gob::EncodeToString(PlainDataType(), data);
}

core::Error DecodeSymbolData(std::string_view bytes, GobSymbolData* data) {
  return gob::DecodeBytes(PlainDataType(), bytes, data);
}

core::Error DecodeSymbolDataFrom(gob::Source* src, GobSymbolData* data) {
  return gob::Decode(PlainDataType(), src, data);
}

}  // namespace quorix::trace
