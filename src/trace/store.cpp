#include "trace/store.h"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <unordered_set>

#include "store/gob_file.h"
#include "trace/store_internal.h"

namespace quorix::trace {

// ---- Impl: the layout's primitive operations ----

FileEntries* GOBSymbolStore::Impl::EntriesFor(const std::string& file) const {
  if (cached_entries && cached_file == file) return cached_entries;
  cached_file = file;
  cached_entries = &files[file];
  return cached_entries;
}

void GOBSymbolStore::Impl::AddSymbol(const std::string& key, const Symbol& s) {
  SymbolNode* node = &*symbols.try_emplace(key).first;
  node->second.push_back(s);
  if (track_files) EntriesFor(s.file)->symbols.emplace_back(node, std::prev(node->second.end()));
  symbol_count++;
}

void GOBSymbolStore::Impl::AddReference(const std::string& key, const Reference& r) {
  ReferenceNode* node = &*references.try_emplace(key).first;
  node->second.push_back(r);
  auto pos = std::prev(node->second.end());
  if (track_files) {
    FileEntries* fe = EntriesFor(r.file);
    fe->references.emplace_back(node, pos);
    fe->refs_by_line[r.line].push_back(LineRef{node, &*pos});
  }
  reference_count++;
}

void GOBSymbolStore::Impl::AddEdge(const CallEdge& e) {
  edges.emplace_back();
  auto it = std::prev(edges.end());
  EdgeEntry& entry = *it;
  entry.edge = e;
  entry.seq = next_seq++;
  entry.caller_chain = &*by_caller.try_emplace(e.caller).first;
  entry.caller_chain->second.push_back(&entry);
  entry.caller_pos = std::prev(entry.caller_chain->second.end());
  entry.callee_chain = &*by_callee.try_emplace(e.callee).first;
  entry.callee_chain->second.push_back(&entry);
  entry.callee_pos = std::prev(entry.callee_chain->second.end());
  if (track_files) EntriesFor(e.file)->edges.push_back(it);
}

void GOBSymbolStore::Impl::EnsureFiles() const {
  std::lock_guard<std::mutex> l(files_mu);
  if (files_built) return;
  // Each list is walked in its own order, so per line the references of one
  // list keep that list's relative order, as when they were added one by one.
  auto& self = const_cast<Impl&>(*this);
  for (auto& node : self.symbols) {
    for (auto pos = node.second.begin(); pos != node.second.end(); ++pos) {
      EntriesFor(pos->file)->symbols.emplace_back(&node, pos);
    }
  }
  for (auto& node : self.references) {
    for (auto pos = node.second.begin(); pos != node.second.end(); ++pos) {
      FileEntries* fe = EntriesFor(pos->file);
      fe->references.emplace_back(&node, pos);
      fe->refs_by_line[pos->line].push_back(LineRef{&node, &*pos});
    }
  }
  for (auto it = self.edges.begin(); it != self.edges.end(); ++it) EntriesFor(it->edge.file)->edges.push_back(it);
  self.track_files = true;
  files_built = true;
}

namespace {

template <class Map, class Node>
void EraseIfEmpty(Map* map, Node* node) {
  if (!node->second.empty()) return;
  // Erase through an iterator: the key lives in the node being erased.
  map->erase(map->find(node->first));
}

}  // namespace

void GOBSymbolStore::Impl::RemoveFile(const std::string& file) {
  EnsureFiles();
  auto it = files.find(file);
  if (it == files.end()) return;
  FileEntries& fe = it->second;
  for (auto& [node, pos] : fe.symbols) {
    node->second.erase(pos);
    symbol_count--;
    EraseIfEmpty(&symbols, node);
  }
  for (auto& [node, pos] : fe.references) {
    node->second.erase(pos);
    reference_count--;
    EraseIfEmpty(&references, node);
  }
  for (EdgeList::iterator e : fe.edges) {
    e->caller_chain->second.erase(e->caller_pos);
    EraseIfEmpty(&by_caller, e->caller_chain);
    e->callee_chain->second.erase(e->callee_pos);
    EraseIfEmpty(&by_callee, e->callee_chain);
    edges.erase(e);
  }
  if (cached_entries == &fe) cached_entries = nullptr;
  files.erase(it);
}

// ---- GOBSymbolStore ----

GOBSymbolStore::GOBSymbolStore(std::string index_path)
    : index_path_(std::move(index_path)), impl_(std::make_unique<Impl>()) {}

GOBSymbolStore::~GOBSymbolStore() = default;

std::unique_ptr<GOBSymbolStore> NewGOBSymbolStore(const std::string& index_path) {
  return std::make_unique<GOBSymbolStore>(index_path);
}

core::Error GOBSymbolStore::Load(const core::Context&) {
  std::unique_lock lock(mu_);
  auto src = store::gob::FileSource::Open(index_path_);
  if (!src.ok()) {
    if (src.error().IsNotExist()) return core::Error();
    return core::Wrap("failed to open symbol index", src.error());
  }
  GobSymbolData data;
  core::Error err = DecodeSymbolDataFrom(src->get(), &data);
  if (!err.ok()) return core::Wrap("failed to decode symbol index", err);

  // Build the new layout completely before replacing the old one.
  auto fresh = std::make_unique<Impl>();
  fresh->track_files = false;
  fresh->files_built = false;
  for (auto& [name, list] : data.index.symbols) {
    fresh->symbols.try_emplace(name);  // an empty list read from the file stays
    for (const Symbol& s : list) fresh->AddSymbol(name, s);
  }
  for (auto& [name, list] : data.index.references) {
    fresh->references.try_emplace(name);
    for (const Reference& r : list) fresh->AddReference(name, r);
  }
  for (const CallEdge& e : data.index.call_graph) fresh->AddEdge(e);
  fresh->file_index = std::move(data.file_index);
  fresh->updated_at = data.index.updated_at;
  fresh->version = data.index.version;
  impl_ = std::move(fresh);
  return core::Error();
}

core::Error GOBSymbolStore::Persist(const core::Context&) {
  std::unique_lock lock(mu_);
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
  Impl& d = *impl_;
  d.RemoveFile(path);  // also completes the per-file bookkeeping of a loaded index
  for (const Symbol& s : symbols) d.AddSymbol(s.name, s);
  for (const Reference& r : references) d.AddReference(r.symbol_name, r);
  for (const Reference& r : references) {
    if (r.caller_name.empty() || r.caller_name == kTopLevel) continue;
    d.AddEdge(CallEdge{r.caller_name, r.symbol_name, r.file, r.line, kCallTypeDirect});
  }
  d.file_index[path] = true;
  return core::Error();
}

core::Error GOBSymbolStore::DeleteFile(const core::Context&, const std::string& path) {
  std::unique_lock lock(mu_);
  impl_->RemoveFile(path);
  impl_->file_index.erase(path);
  return core::Error();
}

core::Result<std::vector<Symbol>> GOBSymbolStore::LookupSymbol(const core::Context&, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = impl_->symbols.find(name);
  if (it == impl_->symbols.end()) return std::vector<Symbol>{};
  return std::vector<Symbol>(it->second.begin(), it->second.end());
}

core::Result<std::vector<Reference>> GOBSymbolStore::LookupCallers(const core::Context&,
                                                                   const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = impl_->references.find(name);
  if (it == impl_->references.end()) return std::vector<Reference>{};
  return std::vector<Reference>(it->second.begin(), it->second.end());
}

core::Result<std::vector<Reference>> GOBSymbolStore::LookupCallees(const core::Context&,
                                                                   const std::string& name) const {
  std::shared_lock lock(mu_);
  const Impl& d = *impl_;
  std::vector<Reference> result;
  auto chain = d.by_caller.find(name);
  if (chain == d.by_caller.end()) return result;
  d.EnsureFiles();  // the references of a call site are found through its file and line
  struct SiteHash {
    size_t operator()(const std::pair<std::string_view, int64_t>& k) const {
      return std::hash<std::string_view>()(k.first) * 31 + std::hash<int64_t>()(k.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, int64_t>, SiteHash> seen;
  for (const EdgeEntry* entry : chain->second) {
    const CallEdge& e = entry->edge;
    // One callee per source line: the first edge of the line wins.
    if (!seen.emplace(e.file, e.line).second) continue;
    // The first stored reference to the callee made by `name` at that site.
    const Reference* found = nullptr;
    auto list = d.references.find(e.callee);
    auto fe = d.files.find(e.file);
    if (list != d.references.end() && fe != d.files.end()) {
      auto on_line = fe->second.refs_by_line.find(e.line);
      if (on_line != fe->second.refs_by_line.end()) {
        for (const LineRef& lr : on_line->second) {
          if (lr.list == &*list && lr.ref->caller_name == name) {
            found = lr.ref;
            break;
          }
        }
      }
    }
    if (found) {
      result.push_back(*found);
    } else if (result.empty()) {
      // An edge without its reference (only a foreign or damaged file has
      // one): report the bare edge while nothing better was found.
      Reference r;
      r.symbol_name = e.callee;
      r.file = e.file;
      r.line = e.line;
      r.caller_name = name;
      result.push_back(std::move(r));
    }
  }
  return result;
}

// Breadth-first from `name` over edges in both directions. Each walked name
// (at most max_depth steps away) becomes a node when it has a definition (its
// first stored one). Its edges are visited in index order: an edge where it
// is the caller is appended unless the same "caller->callee" pair was already
// appended while walking this name, and its callee is queued; then, for an
// edge where it is the callee, the same with the caller. A self-edge passes
// both tests. Names at exactly max_depth contribute their edges although
// their far ends are not walked, and an edge between two walked names is
// appended once from each end.
core::Result<CallGraph> GOBSymbolStore::GetCallGraph(const core::Context&, const std::string& name,
                                                     int64_t max_depth) const {
  std::shared_lock lock(mu_);
  const Impl& d = *impl_;
  CallGraph graph;
  graph.root = name;
  graph.depth = max_depth;

  // A name is queued at most once: queue depths never decrease, so a later
  // copy of a queued name would have been skipped anyway.
  std::deque<std::pair<std::string, int64_t>> queue;
  std::unordered_set<std::string> visited;
  std::unordered_set<std::string> queued;
  queue.emplace_back(name, 0);
  queued.insert(name);
  auto enqueue = [&](const std::string& next, int64_t depth) {
    if (visited.count(next) || depth > max_depth || !queued.insert(next).second) return;
    queue.emplace_back(next, depth);
  };
  static const EdgeChain kNoEdges;

  while (!queue.empty()) {
    std::string item = std::move(queue.front().first);
    const int64_t depth = queue.front().second;
    queue.pop_front();
    if (visited.count(item) || depth > max_depth) continue;
    visited.insert(item);

    auto sym = d.symbols.find(item);
    if (sym != d.symbols.end() && !sym->second.empty()) graph.nodes.emplace(item, sym->second.front());

    auto out_it = d.by_caller.find(item);
    auto in_it = d.by_callee.find(item);
    const EdgeChain& out = out_it == d.by_caller.end() ? kNoEdges : out_it->second;
    const EdgeChain& in = in_it == d.by_callee.end() ? kNoEdges : in_it->second;
    std::unordered_set<std::string> keys;
    auto visit = [&](const CallEdge& e, const std::string& far_end) {
      if (keys.insert(e.caller + "->" + e.callee).second) graph.edges.push_back(e);
      enqueue(far_end, depth + 1);
    };
    // Merge both chains into index order; a self-edge is in both and is
    // seen as outgoing first.
    auto o = out.begin();
    auto i = in.begin();
    while (o != out.end() || i != in.end()) {
      if (i == in.end() || (o != out.end() && (*o)->seq <= (*i)->seq)) {
        visit((*o)->edge, (*o)->edge.callee);
        ++o;
      } else {
        visit((*i)->edge, (*i)->edge.caller);
        ++i;
      }
    }
  }
  return graph;
}

core::Result<SymbolStats> GOBSymbolStore::GetStats(const core::Context&) const {
  std::shared_lock lock(mu_);
  SymbolStats st;
  st.total_symbols = impl_->symbol_count;
  st.total_references = impl_->reference_count;
  st.total_files = static_cast<int64_t>(impl_->file_index.size());
  struct stat sb;
  if (::stat(index_path_.c_str(), &sb) == 0) st.index_size = static_cast<int64_t>(sb.st_size);
  st.last_updated = impl_->updated_at;
  return st;
}

std::vector<std::string> GOBSymbolStore::IndexedFiles() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(impl_->file_index.size());
  for (const auto& [path, indexed] : impl_->file_index) out.push_back(path);
  return out;
}

GobSymbolData GOBSymbolStore::Snapshot() const {
  std::shared_lock lock(mu_);
  GobSymbolData out;
  for (const auto& [name, list] : impl_->symbols) out.index.symbols[name].assign(list.begin(), list.end());
  for (const auto& [name, list] : impl_->references) out.index.references[name].assign(list.begin(), list.end());
  for (const EdgeEntry& e : impl_->edges) out.index.call_graph.push_back(e.edge);
  out.index.updated_at = impl_->updated_at;
  out.index.version = impl_->version;
  out.file_index = impl_->file_index;
  return out;
}

}  // namespace quorix::trace
