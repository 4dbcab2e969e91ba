#include "trace/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "store/gob/gob_file.h"
#include "trace/store_internal.h"
#include "trace/store_query.h"

namespace quorix::trace {

// ---- TextPool ----

uint32_t TextPool::Acquire(std::string_view text, Slot slot) {
  uint32_t& last = last_[slot];
  if (last == kNoId || entries_[last].text != text) {
    auto it = ids_.find(text);
    if (it != ids_.end()) {
      last = it->second;
    } else {
      if (!free_.empty()) {
        last = free_.back();
        free_.pop_back();
      } else {
        last = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
      }
      Entry& e = entries_[last];
      e.text.assign(text);
      ids_.emplace(std::string_view(e.text), last);
    }
  }
  entries_[last].users++;
  return last;
}

void TextPool::Release(uint32_t id) {
  Entry& e = entries_[id];
  if (--e.users > 0) return;
  for (uint32_t& last : last_) {
    if (last == id) last = kNoId;
  }
  ids_.erase(std::string_view(e.text));
  std::string().swap(e.text);
  free_.push_back(id);
}

// ---- TextArena ----

const char* TextArena::Put(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > left_) {
    // A text longer than a block gets one of its own; the current block
    // stays open for the short ones.
    const size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    if (size == kBlock) {
      cur_ = blocks_.back().get();
      left_ = kBlock;
    } else {
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      used_ += text.size();
      return blocks_.back().get();
    }
  }
  char* p = cur_;
  std::memcpy(p, text.data(), text.size());
  cur_ += text.size();
  left_ -= text.size();
  used_ += text.size();
  return p;
}

// ---- Impl: the layout's primitive operations ----

namespace {

// A list threaded through the records of one slab, by the member pointers
// of its links.
template <class R>
void LinkLast(Slab<R>& slab, Chain* chain, uint32_t id, uint32_t R::*prev, uint32_t R::*next) {
  R& r = slab[id];
  r.*prev = chain->last;
  r.*next = kNoId;
  if (chain->last != kNoId) {
    slab[chain->last].*next = id;
  } else {
    chain->first = id;
  }
  chain->last = id;
  chain->size++;
}

template <class R>
void Unlink(Slab<R>& slab, Chain* chain, uint32_t id, uint32_t R::*prev, uint32_t R::*next) {
  R& r = slab[id];
  if (r.*prev != kNoId) {
    slab[r.*prev].*next = r.*next;
  } else {
    chain->first = r.*next;
  }
  if (r.*next != kNoId) {
    slab[r.*next].*prev = r.*prev;
  } else {
    chain->last = r.*prev;
  }
  chain->size--;
}

std::string_view View(const char* p, uint32_t n) { return n == 0 ? std::string_view() : std::string_view(p, n); }

}  // namespace

int32_t GOBSymbolStore::Impl::StoreNumber(int64_t v, uint64_t key) {
  if (v > INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  wide[key] = v;
  return kWide;
}

SymbolFields GOBSymbolStore::Impl::Fields(uint32_t id, const SymbolRecord*) const {
  const SymbolRecord& s = symbol_records[id];
  return SymbolFields{Text(s.name),
                      Text(s.kind),
                      Text(s.file),
                      Number(s.line, WideKey(kSymbolTable, id, 0)),
                      Number(s.end_line, WideKey(kSymbolTable, id, 1)),
                      View(s.signature, s.signature_size),
                      Text(s.receiver),
                      Text(s.package),
                      s.exported,
                      Text(s.language)};
}

ReferenceFields GOBSymbolStore::Impl::Fields(uint32_t id, const ReferenceRecord*) const {
  const ReferenceRecord& r = reference_records[id];
  return ReferenceFields{Text(r.symbol_name),
                         Text(r.file),
                         Number(r.line, WideKey(kReferenceTable, id, 0)),
                         Number(r.column, WideKey(kReferenceTable, id, 1)),
                         View(r.context, r.context_size),
                         Text(r.caller_name),
                         Text(r.caller_file),
                         Number(r.caller_line, WideKey(kReferenceTable, id, 2))};
}

EdgeFields GOBSymbolStore::Impl::Fields(uint32_t id, const EdgeRecord*) const {
  const EdgeRecord& e = edge_records[id];
  return EdgeFields{e.caller->first, e.callee->first, Text(e.file), Number(e.line, WideKey(kEdgeTable, id, 0)),
                    Text(e.call_type)};
}

Symbol GOBSymbolStore::Impl::ToSymbol(uint32_t id) const {
  const SymbolFields f = Fields(id, static_cast<const SymbolRecord*>(nullptr));
  return Symbol{std::string(f.name),      std::string(f.kind),    std::string(f.file),
                f.line,                   f.end_line,             std::string(f.signature),
                std::string(f.receiver),  std::string(f.package), f.exported,
                std::string(f.language)};
}

Reference GOBSymbolStore::Impl::ToReference(uint32_t id) const {
  const ReferenceFields f = Fields(id, static_cast<const ReferenceRecord*>(nullptr));
  return Reference{std::string(f.symbol_name), std::string(f.file),        f.line,
                   f.column,                   std::string(f.context),     std::string(f.caller_name),
                   std::string(f.caller_file), f.caller_line};
}

CallEdge GOBSymbolStore::Impl::ToEdge(uint32_t id) const {
  const EdgeFields f = Fields(id, static_cast<const EdgeRecord*>(nullptr));
  return CallEdge{std::string(f.caller), std::string(f.callee), std::string(f.file), f.line,
                  std::string(f.call_type)};
}

std::vector<uint32_t> GOBSymbolStore::Impl::EdgesInOrder() const {
  std::vector<uint32_t> out;
  bool sorted = true;
  uint64_t last = 0;
  for (uint32_t id = 0; id < edge_records.end(); ++id) {
    const EdgeRecord& e = edge_records[id];
    if (e.caller == nullptr) continue;
    sorted = sorted && (out.empty() || e.seq > last);
    last = e.seq;
    out.push_back(id);
  }
  if (sorted) return out;
  // Slots freed by replaced files are reused by later edges (a watcher's
  // edits): sorted by position, the pairs side by side rather than looked
  // up from the records at every comparison.
  std::vector<std::pair<uint64_t, uint32_t>> by_seq;
  by_seq.reserve(out.size());
  for (uint32_t id : out) by_seq.emplace_back(edge_records[id].seq, id);
  std::sort(by_seq.begin(), by_seq.end());
  for (size_t i = 0; i < out.size(); ++i) out[i] = by_seq[i].second;
  return out;
}

FileEntries* GOBSymbolStore::Impl::EntriesFor(const std::string& file) const {
  if (cached_entries && cached_file == file) return cached_entries;
  cached_file = file;
  cached_entries = &files[file];
  return cached_entries;
}

void GOBSymbolStore::Impl::Add(ListNode* node, const Symbol& s) {
  const uint32_t id = symbol_records.Add();
  SymbolRecord& r = symbol_records[id];
  r.list = node;
  r.name = texts.Acquire(s.name, TextPool::kName);
  r.kind = texts.Acquire(s.kind, TextPool::kKind);
  r.file = texts.Acquire(s.file, TextPool::kPath);
  r.receiver = texts.Acquire(s.receiver, TextPool::kReceiver);
  r.package = texts.Acquire(s.package, TextPool::kPackage);
  r.language = texts.Acquire(s.language, TextPool::kLanguage);
  r.line = StoreNumber(s.line, WideKey(kSymbolTable, id, 0));
  r.end_line = StoreNumber(s.end_line, WideKey(kSymbolTable, id, 1));
  r.signature = own_texts.Put(s.signature);
  r.signature_size = static_cast<uint32_t>(s.signature.size());
  r.exported = s.exported;
  LinkLast(symbol_records, &node->second, id, &SymbolRecord::prev, &SymbolRecord::next);
  if (track_files) EntriesFor(s.file)->symbols.push_back(id);
  symbol_count++;
}

void GOBSymbolStore::Impl::Add(ListNode* node, const Reference& ref) {
  const uint32_t id = reference_records.Add();
  ReferenceRecord& r = reference_records[id];
  r.list = node;
  r.symbol_name = texts.Acquire(ref.symbol_name, TextPool::kName);
  r.file = texts.Acquire(ref.file, TextPool::kPath);
  r.caller_name = texts.Acquire(ref.caller_name, TextPool::kCaller);
  r.caller_file = ref.caller_file == ref.file ? texts.Share(r.file) : texts.Acquire(ref.caller_file, TextPool::kCallerPath);
  r.line = StoreNumber(ref.line, WideKey(kReferenceTable, id, 0));
  r.column = StoreNumber(ref.column, WideKey(kReferenceTable, id, 1));
  r.caller_line = StoreNumber(ref.caller_line, WideKey(kReferenceTable, id, 2));
  // The calls of one line follow each other and share its context.
  if (ref.context.empty() || ref.context != last_context) {
    last_context = std::string_view(own_texts.Put(ref.context), ref.context.size());
  }
  r.context = ref.context.empty() ? nullptr : last_context.data();
  r.context_size = static_cast<uint32_t>(ref.context.size());
  LinkLast(reference_records, &node->second, id, &ReferenceRecord::prev, &ReferenceRecord::next);
  if (track_files) {
    FileEntries* fe = EntriesFor(ref.file);
    fe->references.push_back(id);
    if (fe->lines_built) fe->refs_by_line[ref.line].push_back(id);
  }
  reference_count++;
}

void GOBSymbolStore::Impl::AddEdge(const std::string& caller, const std::string& callee, std::string_view file,
                                   int64_t line, std::string_view call_type) {
  const uint32_t id = edge_records.Add();
  EdgeRecord& e = edge_records[id];
  e.file = texts.Acquire(file, TextPool::kPath);
  e.call_type = texts.Acquire(call_type, TextPool::kCallType);
  e.line = StoreNumber(line, WideKey(kEdgeTable, id, 0));
  e.seq = next_seq++;
  e.caller = &*by_caller.try_emplace(caller).first;
  LinkLast(edge_records, &e.caller->second, id, &EdgeRecord::caller_prev, &EdgeRecord::caller_next);
  e.callee = &*by_callee.try_emplace(callee).first;
  LinkLast(edge_records, &e.callee->second, id, &EdgeRecord::callee_prev, &EdgeRecord::callee_next);
  if (track_files) EntriesFor(std::string(file))->edges.push_back(id);
}

void GOBSymbolStore::Impl::EnsureFiles() const {
  std::lock_guard<std::mutex> l(files_mu);
  if (files_built) return;
  // Each list is walked in its own order, so per line the references of one
  // list keep that list's relative order, as when they were added one by one.
  for (const auto& node : symbols) {
    for (uint32_t id = node.second.first; id != kNoId; id = symbol_records[id].next) {
      EntriesFor(Text(symbol_records[id].file))->symbols.push_back(id);
    }
  }
  for (const auto& node : references) {
    for (uint32_t id = node.second.first; id != kNoId; id = reference_records[id].next) {
      EntriesFor(Text(reference_records[id].file))->references.push_back(id);
    }
  }
  for (uint32_t id : EdgesInOrder()) EntriesFor(Text(edge_records[id].file))->edges.push_back(id);
  const_cast<Impl*>(this)->track_files = true;
  files_built = true;
}

namespace {

template <class Map>
void EraseIfEmpty(Map* map, ListNode* node) {
  if (!node->second.empty()) return;
  // Erase through an iterator: the key lives in the node being erased.
  map->erase(map->find(node->first));
}

}  // namespace

void GOBSymbolStore::Impl::RemoveFile(const std::string& file) {
  // Every entry's file is a pooled text: a path the pool does not know has
  // nothing to remove.
  if (!files_built && !texts.Contains(file)) return;
  EnsureFiles();
  auto it = files.find(file);
  if (it == files.end()) return;
  FileEntries& fe = it->second;
  for (uint32_t id : fe.symbols) {
    ListNode* node = symbol_records[id].list;
    DropSymbol(id);
    EraseIfEmpty(&symbols, node);
  }
  for (uint32_t id : fe.references) {
    ListNode* node = reference_records[id].list;
    DropReference(id);
    EraseIfEmpty(&references, node);
  }
  for (uint32_t id : fe.edges) {
    ListNode* caller = edge_records[id].caller;
    ListNode* callee = edge_records[id].callee;
    DropEdge(id);
    EraseIfEmpty(&by_caller, caller);
    EraseIfEmpty(&by_callee, callee);
  }
  if (cached_entries == &fe) cached_entries = nullptr;
  files.erase(it);
  last_context = std::string_view();
}

void GOBSymbolStore::Impl::DropSymbol(uint32_t id) {
  SymbolRecord& s = symbol_records[id];
  for (uint32_t t : {s.name, s.kind, s.file, s.receiver, s.package, s.language}) texts.Release(t);
  DropNumber(s.line, WideKey(kSymbolTable, id, 0));
  DropNumber(s.end_line, WideKey(kSymbolTable, id, 1));
  own_texts.Drop(s.signature_size);
  Unlink(symbol_records, &s.list->second, id, &SymbolRecord::prev, &SymbolRecord::next);
  symbol_records.Free(id);
  symbol_count--;
}

void GOBSymbolStore::Impl::DropReference(uint32_t id) {
  ReferenceRecord& r = reference_records[id];
  for (uint32_t t : {r.symbol_name, r.file, r.caller_name, r.caller_file}) texts.Release(t);
  DropNumber(r.line, WideKey(kReferenceTable, id, 0));
  DropNumber(r.column, WideKey(kReferenceTable, id, 1));
  DropNumber(r.caller_line, WideKey(kReferenceTable, id, 2));
  own_texts.Drop(r.context_size);
  Unlink(reference_records, &r.list->second, id, &ReferenceRecord::prev, &ReferenceRecord::next);
  reference_records.Free(id);
  reference_count--;
}

void GOBSymbolStore::Impl::DropEdge(uint32_t id) {
  EdgeRecord& e = edge_records[id];
  Unlink(edge_records, &e.caller->second, id, &EdgeRecord::caller_prev, &EdgeRecord::caller_next);
  Unlink(edge_records, &e.callee->second, id, &EdgeRecord::callee_prev, &EdgeRecord::callee_next);
  texts.Release(e.file);
  texts.Release(e.call_type);
  DropNumber(e.line, WideKey(kEdgeTable, id, 0));
  edge_records.Free(id);
}

void GOBSymbolStore::Impl::ClearList(ListNode* list, const Symbol*) {
  while (!list->second.empty()) DropSymbol(list->second.first);
}

void GOBSymbolStore::Impl::ClearList(ListNode* list, const Reference*) {
  while (!list->second.empty()) DropReference(list->second.first);
}

void GOBSymbolStore::Impl::MaybeCompactTexts() {
  if (!own_texts.WantsCompaction()) return;
  // Record order, so that the contexts one line's calls share stay shared.
  own_texts.Compact([&](auto move) {
    for (uint32_t id = 0; id < symbol_records.end(); ++id) {
      SymbolRecord& s = symbol_records[id];
      if (s.list != nullptr) s.signature = move(s.signature, s.signature_size);
    }
    for (uint32_t id = 0; id < reference_records.end(); ++id) {
      ReferenceRecord& r = reference_records[id];
      if (r.list != nullptr) r.context = move(r.context, r.context_size);
    }
  });
  last_context = std::string_view();
}

namespace {

// DefinitionBefore over the fields it compares.
bool DefinitionFieldsBefore(const std::string& a_file, int64_t a_line, const std::string& a_kind,
                      const std::string& a_receiver, const std::string& b_file, int64_t b_line,
                      const std::string& b_kind, const std::string& b_receiver) {
  const bool ta = IsTestPath(a_file), tb = IsTestPath(b_file);
  if (ta != tb) return tb;
  if (a_file != b_file) return a_file < b_file;
  if (a_line != b_line) return a_line < b_line;
  if (a_kind != b_kind) return a_kind < b_kind;
  return a_receiver < b_receiver;
}

std::optional<Symbol> FirstDefinitionOf(const std::vector<Symbol>& list) {
  const Symbol* best = nullptr;
  for (const Symbol& s : list) {
    if (!best || DefinitionBefore(s, *best)) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace

bool IsTestPath(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (base.find("_test.") != std::string_view::npos || base.substr(0, 5) == "test_" ||
      base.find(".test.") != std::string_view::npos || base.find(".spec.") != std::string_view::npos) {
    return true;
  }
  std::string p = "/" + path;
  for (const char* dir : {"/test/", "/tests/", "/testdata/", "/__tests__/", "/testing/"}) {
    if (p.find(dir) != std::string::npos) return true;
  }
  return false;
}

bool DefinitionBefore(const Symbol& a, const Symbol& b) {
  return DefinitionFieldsBefore(a.file, a.line, a.kind, a.receiver, b.file, b.line, b.kind, b.receiver);
}

std::optional<Symbol> GOBSymbolStore::Impl::FirstSymbol(const std::string& name) const {
  auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  uint32_t best = kNoId;
  for (uint32_t id = it->second.first; id != kNoId; id = symbol_records[id].next) {
    const SymbolRecord& s = symbol_records[id];
    if (best == kNoId) {
      best = id;
      continue;
    }
    const SymbolRecord& b = symbol_records[best];
    if (DefinitionFieldsBefore(Text(s.file), Number(s.line, WideKey(kSymbolTable, id, 0)), Text(s.kind),
                               Text(s.receiver), Text(b.file), Number(b.line, WideKey(kSymbolTable, best, 0)),
                               Text(b.kind), Text(b.receiver))) {
      best = id;
    }
  }
  if (best == kNoId) return std::nullopt;
  return ToSymbol(best);
}

std::optional<Reference> GOBSymbolStore::Impl::NthReference(const std::string& callee, const std::string& caller,
                                                            std::string_view file, int64_t line, size_t nth) const {
  // The references of a call site are found through its file and line.
  auto list = references.find(callee);
  auto fe = files.find(std::string(file));
  if (list == references.end() || fe == files.end()) return std::nullopt;
  // Readers share the store: the first to ask about a file builds its lines.
  std::lock_guard<std::mutex> l(files_mu);
  FileEntries& entries = fe->second;
  if (!entries.lines_built) {
    for (uint32_t id : entries.references) {
      entries.refs_by_line[Number(reference_records[id].line, WideKey(kReferenceTable, id, 0))].push_back(id);
    }
    entries.lines_built = true;
  }
  auto on_line = entries.refs_by_line.find(line);
  if (on_line == entries.refs_by_line.end()) return std::nullopt;
  for (uint32_t id : on_line->second) {
    const ReferenceRecord& r = reference_records[id];
    if (r.list == &*list && Text(r.caller_name) == caller && nth-- == 0) return ToReference(id);
  }
  return std::nullopt;
}

// ---- QueryIndex ----

uint32_t QueryIndex::Edges::Id(std::string_view text) const {
  auto it = ids.find(text);
  return it == ids.end() ? kNoName : it->second;
}

uint32_t QueryIndex::Edges::Intern(std::string_view text) {
  auto it = ids.find(text);
  if (it != ids.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(names.size());
  names.emplace_back(text);
  ids.emplace(names.back(), id);
  return id;
}

void QueryIndex::Edges::Index() {
  // Counting sort: edge numbers per name, ascending, so in index order.
  auto build = [&](uint32_t CompactEdge::*end, std::vector<uint32_t>* begin, std::vector<uint32_t>* edges) {
    begin->assign(names.size() + 1, 0);
    for (const CompactEdge& e : list) (*begin)[e.*end + 1]++;
    for (size_t i = 1; i < begin->size(); ++i) (*begin)[i] += (*begin)[i - 1];
    edges->resize(list.size());
    std::vector<uint32_t> next(begin->begin(), begin->end() - 1);
    for (uint32_t i = 0; i < list.size(); ++i) (*edges)[next[list[i].*end]++] = i;
  };
  build(&CompactEdge::caller, &out_begin, &out);
  build(&CompactEdge::callee, &in_begin, &in);
}

std::optional<Symbol> QueryIndex::FirstSymbol(const std::string& name) const {
  auto it = symbols.find(name);
  return it == symbols.end() ? std::nullopt : FirstDefinitionOf(it->second);
}

CallEdge QueryIndex::Edge(uint32_t e) const {
  const CompactEdge& x = edges.list[e];
  return CallEdge{edges.names[x.caller], edges.names[x.callee], edges.names[x.file], x.line, edges.names[x.call_type]};
}

std::optional<Reference> QueryIndex::NthReference(const std::string& callee, const std::string& caller,
                                                  std::string_view file, int64_t line, size_t nth) const {
  auto refs = ReferencesTo(callee);
  if (!refs.ok()) return std::nullopt;
  for (Reference& r : *refs) {
    if (r.caller_name == caller && r.file == file && r.line == line && nth-- == 0) return std::move(r);
  }
  return std::nullopt;
}

// ---- GOBSymbolStore ----

GOBSymbolStore::GOBSymbolStore(std::string index_path)
    : index_path_(std::move(index_path)), impl_(std::make_unique<Impl>()) {}

GOBSymbolStore::~GOBSymbolStore() = default;

std::unique_ptr<GOBSymbolStore> NewGOBSymbolStore(const std::string& index_path) {
  return std::make_unique<GOBSymbolStore>(index_path);
}

core::Error GOBSymbolStore::Load(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  auto src = store::gob::FileSource::Open(index_path_);
  if (!src.ok()) {
    if (src.error().IsNotExist()) return core::Error();
    return core::Wrap("failed to open symbol index", src.error());
  }
  // A large index takes a while: a cancelled context ends the load at the
  // next read, leaving the index as it was.
  store::gob::ContextSource source(src->get(), ctx);
  // Built completely before it replaces the old one.
  auto fresh = std::make_unique<Impl>();
  core::Error err = DecodeImpl(&source, fresh.get());
  if (ctx.Done()) return ctx.Err();
  if (!err.ok()) return core::Wrap("failed to decode symbol index", err);
  impl_ = std::move(fresh);
  query_.reset();
  return core::Error();
}

core::Error GOBSymbolStore::LoadForQueries(const core::Context&) {
  std::unique_lock lock(mu_);
  auto src = store::gob::FileSource::Open(index_path_);
  if (!src.ok()) {
    if (src.error().IsNotExist()) return core::Error();
    return core::Wrap("failed to open symbol index", src.error());
  }
  auto fresh = std::make_unique<QueryIndex>();
  core::Error err = DecodeForQueries(std::move(src).value(), fresh.get());
  if (!err.ok()) return core::Wrap("failed to decode symbol index", err);
  query_ = std::move(fresh);
  impl_.reset();
  return core::Error();
}

core::Error GOBSymbolStore::EnsureFull() {
  if (impl_) return core::Error();
  auto fresh = std::make_unique<Impl>();
  core::Error err = DecodeImpl(query_->file.get(), fresh.get());
  if (!err.ok()) return core::Wrap("failed to decode symbol index", err);
  impl_ = std::move(fresh);
  query_.reset();
  return core::Error();
}

core::Error GOBSymbolStore::Persist(const core::Context&) {
  std::unique_lock lock(mu_);
  core::Error full = EnsureFull();
  if (!full.ok()) return full;
  auto sink = store::gob::AtomicFileSink::Create(index_path_, 0666);
  if (!sink.ok()) return core::Wrap("failed to create symbol index file", sink.error());
  impl_->updated_at = core::Time::Now();
  core::Error err = EncodeImpl(*impl_, sink->get());
  if (!err.ok()) return core::Wrap("failed to encode symbol index", err);
  err = (*sink)->Commit();
  if (!err.ok()) return core::Wrap("failed to write symbol index file", err);
  return core::Error();
}

core::Error GOBSymbolStore::Close() { return core::Error(); }

core::Error GOBSymbolStore::SaveFile(const core::Context&, const std::string& path, const std::vector<Symbol>& symbols,
                                     const std::vector<Reference>& references) {
  std::unique_lock lock(mu_);
  core::Error full = EnsureFull();
  if (!full.ok()) return full;
  Impl& d = *impl_;
  d.RemoveFile(path);  // also completes the per-file bookkeeping of a loaded index
  for (const Symbol& s : symbols) d.AddSymbol(s.name, s);
  for (const Reference& r : references) d.AddReference(r.symbol_name, r);
  for (const Reference& r : references) {
    if (r.caller_name.empty() || r.caller_name == kTopLevel) continue;
    d.AddEdge(r.caller_name, r.symbol_name, r.file, r.line, kCallTypeDirect);
  }
  d.file_index[path] = true;
  d.MaybeCompactTexts();
  return core::Error();
}

core::Error GOBSymbolStore::DeleteFile(const core::Context&, const std::string& path) {
  std::unique_lock lock(mu_);
  core::Error full = EnsureFull();
  if (!full.ok()) return full;
  impl_->RemoveFile(path);
  impl_->file_index.erase(path);
  impl_->MaybeCompactTexts();
  return core::Error();
}

core::Result<std::vector<Symbol>> GOBSymbolStore::LookupSymbol(const core::Context&, const std::string& name) const {
  std::shared_lock lock(mu_);
  std::vector<Symbol> out;
  if (query_) {
    auto it = query_->symbols.find(name);
    if (it != query_->symbols.end()) out = it->second;
  } else {
    auto it = impl_->symbols.find(name);
    if (it != impl_->symbols.end()) {
      out.reserve(it->second.size);
      for (uint32_t id = it->second.first; id != kNoId; id = impl_->symbol_records[id].next) {
        out.push_back(impl_->ToSymbol(id));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), DefinitionBefore);
  return out;
}

core::Result<std::vector<Reference>> GOBSymbolStore::LookupCallers(const core::Context&,
                                                                   const std::string& name) const {
  std::shared_lock lock(mu_);
  std::vector<Reference> out;
  if (query_) {
    auto refs = query_->ReferencesTo(name);
    if (!refs.ok()) return refs.error();
    out = std::move(*refs);
  } else {
    auto it = impl_->references.find(name);
    if (it != impl_->references.end()) {
      out.reserve(it->second.size);
      for (uint32_t id = it->second.first; id != kNoId; id = impl_->reference_records[id].next) {
        out.push_back(impl_->ToReference(id));
      }
    }
  }
  // Within a file the stored order is the order in the source; files
  // follow by path, whatever order they were indexed in.
  std::stable_sort(out.begin(), out.end(), SiteBefore);
  return out;
}

core::Result<std::vector<Reference>> GOBSymbolStore::LookupCallees(const core::Context&,
                                                                   const std::string& name) const {
  std::shared_lock lock(mu_);
  if (query_) return CollectCallees(*query_, name);
  if (impl_->by_caller.count(name) == 0) return std::vector<Reference>{};
  impl_->EnsureFiles();  // FirstReference finds a call site's references through its file and line
  return CollectCallees(*impl_, name);
}

core::Result<CallGraph> GOBSymbolStore::GetCallGraph(const core::Context&, const std::string& name,
                                                     int64_t max_depth) const {
  std::shared_lock lock(mu_);
  if (query_) return WalkCallGraph(*query_, name, max_depth);
  return WalkCallGraph(*impl_, name, max_depth);
}

core::Result<CallGraph> GOBSymbolStore::GetCallGraph(const core::Context&, const std::string& name,
                                                     int64_t max_depth, const GraphLimits& limits,
                                                     bool* truncated) const {
  std::shared_lock lock(mu_);
  if (query_) return WalkCallGraph(*query_, name, max_depth, limits, truncated);
  return WalkCallGraph(*impl_, name, max_depth, limits, truncated);
}

void GOBSymbolStore::ForEachSymbolName(const std::function<void(const std::string&)>& f) const {
  std::shared_lock lock(mu_);
  if (query_) {
    for (const auto& [name, list] : query_->symbols) {
      if (!list.empty()) f(name);
    }
    return;
  }
  for (const auto& [name, list] : impl_->symbols) {
    if (!list.empty()) f(name);
  }
}

core::Result<SymbolStats> GOBSymbolStore::GetStats(const core::Context&) const {
  std::shared_lock lock(mu_);
  SymbolStats st;
  st.total_symbols = query_ ? query_->symbol_count : impl_->symbol_count;
  st.total_references = query_ ? query_->reference_count : impl_->reference_count;
  st.total_files = static_cast<int64_t>(query_ ? query_->file_index.size() : impl_->file_index.size());
  struct stat sb;
  if (::stat(index_path_.c_str(), &sb) == 0) st.index_size = static_cast<int64_t>(sb.st_size);
  st.last_updated = query_ ? query_->updated_at : impl_->updated_at;
  return st;
}

std::vector<std::string> GOBSymbolStore::IndexedFiles() const {
  std::shared_lock lock(mu_);
  const FileIndexMap& files = query_ ? query_->file_index : impl_->file_index;
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& [path, indexed] : files) out.push_back(path);
  return out;
}

GobSymbolData GOBSymbolStore::Snapshot() const {
  std::shared_lock lock(mu_);
  GobSymbolData out;
  if (query_) {
    // Read again in whole: a diagnostic, not a query path.
    (void)DecodeSymbolDataFrom(query_->file.get(), &out);
    return out;
  }
  const Impl& d = *impl_;
  for (const auto& [name, list] : d.symbols) {
    auto& syms = out.index.symbols[name];
    for (uint32_t id = list.first; id != kNoId; id = d.symbol_records[id].next) syms.push_back(d.ToSymbol(id));
  }
  for (const auto& [name, list] : d.references) {
    auto& refs = out.index.references[name];
    for (uint32_t id = list.first; id != kNoId; id = d.reference_records[id].next) refs.push_back(d.ToReference(id));
  }
  for (uint32_t id : d.EdgesInOrder()) out.index.call_graph.push_back(d.ToEdge(id));
  out.index.updated_at = impl_->updated_at;
  out.index.version = impl_->version;
  out.file_index = impl_->file_index;
  return out;
}

}  // namespace quorix::trace
