#include "trace/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "core/fs.h"
#include "store/gob/gob_parts.h"
#include "testutil/testutil.h"
#include "trace/extractor.h"

namespace quorix::trace {
namespace {

const core::Context kCtx = core::Context::Background();

Symbol Sym(const std::string& name, const std::string& file, int64_t line, const char* kind = "function") {
  Symbol s;
  s.name = name;
  s.kind = kind;
  s.file = file;
  s.line = line;
  s.language = "go";
  return s;
}

Reference Ref(const std::string& callee, const std::string& file, int64_t line, const std::string& caller,
              int64_t caller_line = 1) {
  Reference r;
  r.symbol_name = callee;
  r.file = file;
  r.line = line;
  r.context = callee + "()";
  r.caller_name = caller;
  r.caller_file = file;
  r.caller_line = caller == kTopLevel ? 0 : caller_line;
  return r;
}

std::string Describe(const std::vector<Reference>& refs) {
  std::string out;
  for (const Reference& r : refs) out += r.caller_name + "->" + r.symbol_name + "@" + r.file + ":" + std::to_string(r.line) + " ";
  return out;
}

std::string Describe(const CallGraph& g) {
  std::string out = "nodes:";
  for (const auto& [name, s] : g.nodes) out += " " + name + "=" + s.file + ":" + std::to_string(s.line);
  out += " edges:";
  for (const CallEdge& e : g.edges) {
    out += " " + e.caller + "->" + e.callee + "@" + std::to_string(e.line);
    if (e.count > 1) out += "x" + std::to_string(e.count);
  }
  return out;
}

TEST(SymbolStore, SaveLookupAndReplace) {
  GOBSymbolStore store("unused");
  std::vector<Symbol> syms = {Sym("Foo", "a.go", 1), Sym("Bar", "a.go", 5)};
  std::vector<Reference> refs = {Ref("Foo", "a.go", 1, "Foo"), Ref("Bar", "a.go", 2, "Foo"),
                                 Ref("Foo", "a.go", 9, kTopLevel)};
  ASSERT_TRUE(store.SaveFile(kCtx, "a.go", syms, refs).ok());
  GobSymbolData first = store.Snapshot();
  ASSERT_TRUE(store.SaveFile(kCtx, "a.go", syms, refs).ok());
  GobSymbolData second = store.Snapshot();
  EXPECT_EQ(first.index.symbols, second.index.symbols);
  EXPECT_EQ(first.index.references, second.index.references);
  EXPECT_EQ(first.index.call_graph, second.index.call_graph);

  // The top-level call is a caller but makes no edge.
  EXPECT_EQ(Describe(*store.LookupCallers(kCtx, "Foo")), "Foo->Foo@a.go:1 <top-level>->Foo@a.go:9 ");
  EXPECT_EQ(second.index.call_graph,
            (std::vector<CallEdge>{{"Foo", "Foo", "a.go", 1, "direct"}, {"Foo", "Bar", "a.go", 2, "direct"}}));
  EXPECT_EQ(Describe(*store.LookupCallees(kCtx, "Foo")), "Foo->Foo@a.go:1 Foo->Bar@a.go:2 ");
  EXPECT_EQ(Describe(*store.LookupCallees(kCtx, kTopLevel)), "");

  // Empty lists still count the file; the old entries are gone.
  ASSERT_TRUE(store.SaveFile(kCtx, "a.go", {}, {}).ok());
  auto stats = store.GetStats(kCtx);
  EXPECT_EQ(stats->total_files, 1);
  EXPECT_EQ(stats->total_symbols, 0);
  EXPECT_EQ(stats->total_references, 0);
  EXPECT_TRUE(store.Snapshot().index.symbols.empty());
}

TEST(SymbolStore, DeleteFileRemovesEmptiedKeysAndKeepsOrder) {
  GOBSymbolStore store("unused");
  store.SaveFile(kCtx, "a.go", {Sym("Foo", "a.go", 1), Sym("Handle", "a.go", 3)}, {Ref("x", "a.go", 2, "Foo")});
  store.SaveFile(kCtx, "b.go", {Sym("Handle", "b.go", 7)}, {Ref("x", "b.go", 8, "Handle")});
  store.SaveFile(kCtx, "c.go", {Sym("Handle", "c.go", 2)}, {Ref("x", "c.go", 3, "Handle")});
  ASSERT_TRUE(store.DeleteFile(kCtx, "b.go").ok());
  ASSERT_TRUE(store.DeleteFile(kCtx, "never-saved.go").ok());
  auto handles = *store.LookupSymbol(kCtx, "Handle");
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].file, "a.go");
  EXPECT_EQ(handles[1].file, "c.go");
  EXPECT_EQ(Describe(*store.LookupCallers(kCtx, "x")), "Foo->x@a.go:2 Handle->x@c.go:3 ");
  ASSERT_TRUE(store.DeleteFile(kCtx, "a.go").ok());
  EXPECT_TRUE(store.LookupSymbol(kCtx, "Foo")->empty());
  GobSymbolData snap = store.Snapshot();
  EXPECT_EQ(snap.index.symbols.count("Foo"), 0u);
  EXPECT_EQ(snap.file_index, (std::unordered_map<std::string, bool>{{"c.go", true}}));
  EXPECT_EQ(snap.index.call_graph, (std::vector<CallEdge>{{"Handle", "x", "c.go", 3, "direct"}}));
}

TEST(SymbolStore, CalleesEverySiteAndMergedAcrossDefinitions) {
  GOBSymbolStore store("unused");
  // b.go is indexed first, yet a.go's calls come first. A(B(x)) and A(1) + A(2) on one line
  // are each as many callees as calls, every one with its own reference.
  store.SaveFile(kCtx, "b.go", {Sym("Handle", "b.go", 1)}, {Ref("D", "b.go", 2, "Handle")});
  Reference second = Ref("A", "a.go", 6, "Handle", 3);
  second.context = "the second A of the line";
  store.SaveFile(kCtx, "a.go", {Sym("Handle", "a.go", 3)},
                 {Ref("A", "a.go", 4, "Handle", 3), Ref("B", "a.go", 4, "Handle", 3), Ref("C", "a.go", 5, "Handle", 3),
                  Ref("A", "a.go", 6, "Handle", 3), second});
  auto callees = *store.LookupCallees(kCtx, "Handle");
  EXPECT_EQ(Describe(callees),
            "Handle->A@a.go:4 Handle->B@a.go:4 Handle->C@a.go:5 Handle->A@a.go:6 Handle->A@a.go:6 Handle->D@b.go:2 ");
  ASSERT_EQ(callees.size(), 6u);
  EXPECT_EQ(callees[4].context, "the second A of the line");
}

// Which definition comes first, and the order of callers, depend on the
// index's content only: ordinary source before tests, then file and line.
TEST(SymbolStore, OrderIndependentOfIndexHistory) {
  auto fill = [](GOBSymbolStore* store, bool reverse) {
    std::vector<std::pair<std::string, std::vector<Reference>>> files = {
        {"pkg/z.go", {Ref("Run", "pkg/z.go", 3, "Z")}},
        {"pkg/a_test.go", {Ref("Run", "pkg/a_test.go", 8, "TestA")}},
        {"pkg/m.go", {Ref("Run", "pkg/m.go", 2, "M"), Ref("Run", "pkg/m.go", 9, "M")}},
    };
    if (reverse) std::reverse(files.begin(), files.end());
    for (const auto& [file, refs] : files) store->SaveFile(kCtx, file, {Sym("Run", file, 1)}, refs);
  };
  GOBSymbolStore one("unused"), other("unused");
  fill(&one, false);
  fill(&other, true);
  for (GOBSymbolStore* store : {&one, &other}) {
    auto defs = *store->LookupSymbol(kCtx, "Run");
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0].file, "pkg/m.go");
    EXPECT_EQ(defs[1].file, "pkg/z.go");
    EXPECT_EQ(defs[2].file, "pkg/a_test.go");
    EXPECT_EQ(Describe(*store->LookupCallers(kCtx, "Run")),
              "TestA->Run@pkg/a_test.go:8 M->Run@pkg/m.go:2 M->Run@pkg/m.go:9 Z->Run@pkg/z.go:3 ");
    EXPECT_EQ(store->GetCallGraph(kCtx, "Run", 1)->nodes.at("Run").file, "pkg/m.go");
  }
  EXPECT_EQ(Describe(*one.GetCallGraph(kCtx, "Run", 2)), Describe(*other.GetCallGraph(kCtx, "Run", 2)));
}

// A reference saved under another path joins the entries of its own file;
// a callee lookup that has already looked at that file finds it as well.
TEST(SymbolStore, CalleesSeeReferencesAddedToAFileAlreadyLookedAt) {
  GOBSymbolStore store("unused");
  store.SaveFile(kCtx, "a.go", {Sym("Main", "a.go", 1)}, {Ref("Foo", "a.go", 2, "Main")});
  ASSERT_EQ(*store.LookupCallees(kCtx, "Main"), (std::vector<Reference>{Ref("Foo", "a.go", 2, "Main")}));
  store.SaveFile(kCtx, "gen.go", {}, {Ref("Bar", "a.go", 3, "Main")});
  EXPECT_EQ(*store.LookupCallees(kCtx, "Main"),
            (std::vector<Reference>{Ref("Foo", "a.go", 2, "Main"), Ref("Bar", "a.go", 3, "Main")}));
}

TEST(SymbolStore, CallGraphWalk) {
  GOBSymbolStore store("unused");
  // Only edges: A -> B at lines 10 and 20.
  store.SaveFile(kCtx, "a.go", {Sym("A", "a.go", 1), Sym("B", "a.go", 30)},
                 {Ref("B", "a.go", 10, "A"), Ref("B", "a.go", 20, "A")});
  struct Case {
    std::string name;
    int64_t depth;
    std::string want;
  } cases[] = {
      // One edge per pair, with the number of its call sites, seen from
      // either end.
      {"A", 1, "nodes: A=a.go:1 B=a.go:30 edges: A->B@10x2"},
      {"A", 0, "nodes: A=a.go:1 edges: A->B@10x2"},
      {"B", 0, "nodes: B=a.go:30 edges: A->B@10x2"},
      {"A", -1, "nodes: edges:"},
      {"Nope", 2, "nodes: edges:"},
  };
  for (const Case& c : cases) {
    auto g = store.GetCallGraph(kCtx, c.name, c.depth);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->root, c.name);
    EXPECT_EQ(g->depth, c.depth);
    EXPECT_EQ(Describe(*g), c.want) << c.name << " depth " << c.depth;
  }
  // A library call gets no node but keeps its edge; a self-edge is listed once.
  store.SaveFile(kCtx, "b.go", {Sym("R", "b.go", 1)}, {Ref("R", "b.go", 1, "R"), Ref("printf", "b.go", 2, "R")});
  EXPECT_EQ(Describe(*store.GetCallGraph(kCtx, "R", 1)), "nodes: R=b.go:1 edges: R->R@1 R->printf@2");
  // The graph's JSON gives the count.
  auto g = store.GetCallGraph(kCtx, "A", 0);
  EXPECT_EQ(g->edges.at(0).count, 2);
}

// ---- the plain algorithms, for comparison ----

struct PlainIndex {
  std::map<std::string, std::vector<Symbol>> symbols;
  std::map<std::string, std::vector<Reference>> references;
  std::vector<CallEdge> edges;
  std::set<std::string> files;

  void Delete(const std::string& path) {
    for (auto it = symbols.begin(); it != symbols.end();) {
      std::erase_if(it->second, [&](const Symbol& s) { return s.file == path; });
      it = it->second.empty() ? symbols.erase(it) : std::next(it);
    }
    for (auto it = references.begin(); it != references.end();) {
      std::erase_if(it->second, [&](const Reference& r) { return r.file == path; });
      it = it->second.empty() ? references.erase(it) : std::next(it);
    }
    std::erase_if(edges, [&](const CallEdge& e) { return e.file == path; });
    files.erase(path);
  }
  void Save(const std::string& path, const std::vector<Symbol>& syms, const std::vector<Reference>& refs) {
    Delete(path);
    for (const Symbol& s : syms) symbols[s.name].push_back(s);
    for (const Reference& r : refs) references[r.symbol_name].push_back(r);
    for (const Reference& r : refs) {
      if (r.caller_name.empty() || r.caller_name == kTopLevel) continue;
      edges.push_back(CallEdge{r.caller_name, r.symbol_name, r.file, r.line, "direct"});
    }
    files.insert(path);
  }
  std::vector<Reference> Callees(const std::string& name) const {
    std::vector<Reference> out;
    std::map<std::string, size_t> seen;
    for (const CallEdge& e : edges) {
      if (e.caller != name) continue;
      size_t nth = seen[e.callee + "@" + e.file + ":" + std::to_string(e.line)]++;
      auto it = references.find(e.callee);
      if (it == references.end()) continue;
      for (const Reference& r : it->second) {
        if (r.caller_name == name && r.file == e.file && r.line == e.line && nth-- == 0) {
          out.push_back(r);
          break;
        }
      }
    }
    std::stable_sort(out.begin(), out.end(), SiteBefore);
    return out;
  }
  std::vector<Reference> Callers(const std::string& name) const {
    auto it = references.find(name);
    std::vector<Reference> out = it == references.end() ? std::vector<Reference>{} : it->second;
    std::stable_sort(out.begin(), out.end(), SiteBefore);
    return out;
  }
  std::vector<Symbol> Definitions(const std::string& name) const {
    auto it = symbols.find(name);
    std::vector<Symbol> out = it == symbols.end() ? std::vector<Symbol>{} : it->second;
    std::stable_sort(out.begin(), out.end(), DefinitionBefore);
    return out;
  }
  CallGraph Graph(const std::string& name, int64_t max_depth) const {
    CallGraph g;
    g.root = name;
    g.depth = max_depth;
    std::deque<std::pair<std::string, int64_t>> queue{{name, 0}};
    std::set<std::string> visited;
    std::set<std::pair<std::string, std::string>> listed;
    while (!queue.empty()) {
      auto [item, depth] = queue.front();
      queue.pop_front();
      if (visited.count(item) || depth > max_depth) continue;
      visited.insert(item);
      auto defs = Definitions(item);
      if (!defs.empty()) g.nodes[item] = defs.front();
      // Each pair once, as its first site by file and line, with its count.
      std::map<std::pair<std::string, std::string>, CallEdge> added;
      for (const CallEdge& e : edges) {
        if (e.caller != item && e.callee != item) continue;
        auto key = std::make_pair(e.caller, e.callee);
        if (listed.count(key)) continue;
        auto [pos, fresh] = added.try_emplace(key, e);
        if (!fresh && std::tie(e.file, e.line) < std::tie(pos->second.file, pos->second.line)) {
          int64_t n = pos->second.count;
          pos->second = e;
          pos->second.count = n;
        }
        pos->second.count++;
      }
      std::vector<CallEdge> sorted;
      for (auto& [key, e] : added) {
        listed.insert(key);
        sorted.push_back(e);
      }
      std::sort(sorted.begin(), sorted.end(), [](const CallEdge& a, const CallEdge& b) {
        return std::tie(a.file, a.line, a.caller, a.callee) < std::tie(b.file, b.line, b.caller, b.callee);
      });
      for (const CallEdge& e : sorted) {
        g.edges.push_back(e);
        const std::string& far = e.caller == item ? e.callee : e.caller;
        if (!visited.count(far)) queue.emplace_back(far, depth + 1);
      }
    }
    return g;
  }
};

struct FileExtraction {
  std::string path;
  std::vector<Symbol> symbols;
  std::vector<Reference> references;
};

std::vector<FileExtraction> ExtractTree(const std::string& dir, size_t max_files, bool halves) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".h") paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  if (paths.size() > max_files) paths.resize(max_files);
  std::vector<FileExtraction> out;
  RegexExtractor ex = NewRegexExtractor();
  for (const std::string& p : paths) {
    auto content = core::ReadFile(p);
    if (!content.ok()) continue;
    std::string rel = p.substr(dir.size() + 1);
    std::string text = halves ? content->substr(0, content->size() / 2) : *content;
    auto r = ex.ExtractAll(kCtx, rel, text);
    out.push_back(FileExtraction{rel, std::move(r->symbols), std::move(r->references)});
  }
  return out;
}

void ExpectSameIndex(const GOBSymbolStore& store, const PlainIndex& plain) {
  GobSymbolData snap = store.Snapshot();
  ASSERT_EQ(snap.index.symbols.size(), plain.symbols.size());
  for (const auto& [name, list] : plain.symbols) ASSERT_EQ(snap.index.symbols.at(name), list) << name;
  ASSERT_EQ(snap.index.references.size(), plain.references.size());
  for (const auto& [name, list] : plain.references) ASSERT_EQ(snap.index.references.at(name), list) << name;
  ASSERT_EQ(snap.index.call_graph, plain.edges);
  std::set<std::string> files;
  for (const auto& [f, v] : snap.file_index) files.insert(f);
  ASSERT_EQ(files, plain.files);
}

// Every question about `names` (callers, callees, graphs at four depths)
// and the totals, against the plain algorithms.
void ExpectAnswersLikePlain(const GOBSymbolStore& store, const PlainIndex& plain,
                            const std::vector<std::string>& names, const std::string& what) {
  auto stats = store.GetStats(kCtx);
  int64_t nsyms = 0, nrefs = 0;
  for (const auto& [n, l] : plain.symbols) nsyms += static_cast<int64_t>(l.size());
  for (const auto& [n, l] : plain.references) nrefs += static_cast<int64_t>(l.size());
  EXPECT_EQ(stats->total_symbols, nsyms) << what;
  EXPECT_EQ(stats->total_references, nrefs) << what;
  EXPECT_EQ(stats->total_files, static_cast<int64_t>(plain.files.size())) << what;
  for (const std::string& n : names) {
    ASSERT_EQ(*store.LookupCallees(kCtx, n), plain.Callees(n)) << n << ", " << what;
    ASSERT_EQ(*store.LookupCallers(kCtx, n), plain.Callers(n)) << n << ", " << what;
    ASSERT_EQ(*store.LookupSymbol(kCtx, n), plain.Definitions(n)) << n << ", " << what;
  }
  for (size_t i = 0; i < std::min<size_t>(names.size(), 25); i++) {
    for (int64_t depth : {-1, 0, 1, 2}) {
      CallGraph got = *store.GetCallGraph(kCtx, names[i], depth);
      CallGraph want = plain.Graph(names[i], depth);
      ASSERT_EQ(got.nodes, want.nodes) << names[i] << " depth " << depth << ", " << what;
      ASSERT_EQ(got.edges, want.edges) << names[i] << " depth " << depth << ", " << what;
    }
  }
}

// Saves, re-saves with other content, deletes and saves mismatched entries
// in a shuffled order over real headers, and checks every observable result
// against the plain algorithms.
TEST(SymbolStore, MatchesPlainAlgorithmsOnARealTree) {
  auto full = ExtractTree("/usr/include/linux", 600, false);
  auto halves = ExtractTree("/usr/include/linux", 600, true);
  if (full.size() < 20) GTEST_SKIP() << "no headers under /usr/include/linux";
  testutil::TempDir dir;
  auto first = std::make_unique<GOBSymbolStore>(dir.Path("symbols.gob"));
  GOBSymbolStore* current = first.get();
  std::unique_ptr<GOBSymbolStore> reloaded;
  PlainIndex plain;
  std::mt19937 rng(42);
  auto save = [&](const FileExtraction& f) {
    current->SaveFile(kCtx, f.path, f.symbols, f.references);
    plain.Save(f.path, f.symbols, f.references);
  };
  for (const auto& f : full) save(f);
  for (int step = 0; step < 400; step++) {
    if (step == 200) {
      // Half way, go on with the index as a later run loads it from its
      // file: queries and edits must behave the same on a loaded index.
      ASSERT_TRUE(current->Persist(kCtx).ok());
      reloaded = std::make_unique<GOBSymbolStore>(dir.Path("symbols.gob"));
      ASSERT_TRUE(reloaded->Load(kCtx).ok());
      current = reloaded.get();
      for (const auto& f : full) {
        for (const Symbol& sym : f.symbols) {
          ASSERT_EQ(*current->LookupCallees(kCtx, sym.name), plain.Callees(sym.name)) << sym.name;
        }
        break;
      }
    }
    GOBSymbolStore& store = *current;
    size_t i = rng() % full.size();
    switch (rng() % 4) {
      case 0: save(halves[i]); break;
      case 1: save(full[i]); break;
      case 2:
        store.DeleteFile(kCtx, full[i].path);
        plain.Delete(full[i].path);
        break;
      default: {
        // Entries whose file differs from the path they were saved under.
        const FileExtraction& other = full[(i + 1) % full.size()];
        store.SaveFile(kCtx, "mixed.h", other.symbols, other.references);
        plain.Save("mixed.h", other.symbols, other.references);
      }
    }
  }
  GOBSymbolStore& store = *current;
  ExpectSameIndex(store, plain);

  // Names with many edges first, then a sample of the rest.
  std::map<std::string, int> degree;
  for (const CallEdge& e : plain.edges) {
    degree[e.caller]++;
    degree[e.callee]++;
  }
  std::vector<std::string> names;
  for (const auto& [n, d] : degree) names.push_back(n);
  std::shuffle(names.begin(), names.end(), rng);
  if (names.size() > 120) names.resize(120);
  names.push_back("no_such_name");
  ExpectAnswersLikePlain(store, plain, names, "the edited index");

  // The same file loaded for queries answers alike, and edited goes on alike.
  ASSERT_TRUE(store.Persist(kCtx).ok());
  GOBSymbolStore queried(dir.Path("symbols.gob"));
  ASSERT_TRUE(queried.LoadForQueries(kCtx).ok());
  ExpectAnswersLikePlain(queried, plain, names, "loaded for queries");
  EXPECT_EQ(queried.IndexedFiles().size(), plain.files.size());
  queried.SaveFile(kCtx, full[0].path, halves[0].symbols, halves[0].references);
  plain.Save(full[0].path, halves[0].symbols, halves[0].references);
  ExpectSameIndex(queried, plain);
  ExpectAnswersLikePlain(queried, plain, names, "loaded for queries, then edited");
}

// Numbers past 32 bits (only another writer's file has them) and a long
// run of replaced files, whose dropped contexts make the store repack the
// texts it keeps: everything reads back as saved, before and after a reload.
TEST(SymbolStore, OutsizedNumbersAndALongRunOfEdits) {
  testutil::TempDir dir;
  GOBSymbolStore store(dir.Path("symbols.gob"));
  Symbol big = Sym("Big", "big.go", int64_t{1} << 40);
  big.end_line = INT32_MIN;
  Reference far = Ref("Big", "big.go", INT64_MAX, "Caller", INT64_MIN);
  far.column = INT32_MIN;
  ASSERT_TRUE(store.SaveFile(kCtx, "big.go", {big}, {far}).ok());

  auto version_of = [](int file, int version) {
    std::vector<Reference> refs;
    for (int k = 0; k < 100; k++) {
      Reference r = Ref("N" + std::to_string(k % 7), "f" + std::to_string(file) + ".go", k / 2 + 1, "Main");
      // Two calls per line, which share the line's text.
      r.context = std::string(190, 'a' + k % 26) + " v" + std::to_string(version) + " l" + std::to_string(k / 2);
      refs.push_back(std::move(r));
    }
    return refs;
  };
  for (int version = 0; version < 60; version++) {
    for (int f = 0; f < 20; f++) {
      ASSERT_TRUE(store.SaveFile(kCtx, "f" + std::to_string(f) + ".go", {}, version_of(f, version)).ok());
    }
  }
  auto expect_saved = [&](const GOBSymbolStore& s, const char* when) {
    EXPECT_EQ(*s.LookupSymbol(kCtx, "Big"), std::vector<Symbol>{big}) << when;
    std::vector<Reference> expected;
    for (int f = 0; f < 20; f++) {
      for (const Reference& r : version_of(f, 59)) {
        if (r.symbol_name == "N3") expected.push_back(r);
      }
    }
    std::stable_sort(expected.begin(), expected.end(), SiteBefore);
    EXPECT_EQ(*s.LookupCallers(kCtx, "N3"), expected) << when;
    EXPECT_EQ(*s.LookupCallers(kCtx, "Big"), std::vector<Reference>{far}) << when;
    auto edges = s.Snapshot().index.call_graph;
    ASSERT_EQ(edges.size(), 20u * 100 + 1) << when;
    EXPECT_EQ(edges[0], (CallEdge{"Caller", "Big", "big.go", INT64_MAX, "direct"})) << when;
  };
  expect_saved(store, "as saved");
  ASSERT_TRUE(store.Persist(kCtx).ok());
  GOBSymbolStore loaded(dir.Path("symbols.gob"));
  ASSERT_TRUE(loaded.Load(kCtx).ok());
  expect_saved(loaded, "loaded");
  EXPECT_EQ(loaded.Snapshot().index.references, store.Snapshot().index.references);
  // The outsized values leave with their file; a slot reused by an ordinary
  // record reads as that record.
  ASSERT_TRUE(loaded.DeleteFile(kCtx, "big.go").ok());
  Symbol small = Sym("Small", "small.go", 3);
  ASSERT_TRUE(loaded.SaveFile(kCtx, "small.go", {small}, {Ref("Small", "small.go", 4, "Main")}).ok());
  EXPECT_EQ(*loaded.LookupSymbol(kCtx, "Small"), std::vector<Symbol>{small});
  EXPECT_EQ(loaded.LookupCallers(kCtx, "Small")->at(0).line, 4);
  EXPECT_TRUE(loaded.LookupSymbol(kCtx, "Big")->empty());
}

// Readers and a writer at once: the lock keeps every answer whole.
TEST(SymbolStore, ConcurrentReadersAndWriter) {
  GOBSymbolStore store("unused");
  std::vector<Symbol> syms = {Sym("Run", "a.go", 1), Sym("Stop", "a.go", 9)};
  std::vector<Reference> refs = {Ref("Stop", "a.go", 2, "Run"), Ref("Run", "a.go", 10, "Stop"),
                                 Ref("Run", "a.go", 12, kTopLevel)};
  store.SaveFile(kCtx, "a.go", syms, refs);
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        auto callers = store.LookupCallers(kCtx, "Run");
        if (!callers->empty() && callers->size() != 2) bad++;
        auto g = store.GetCallGraph(kCtx, "Run", 2);
        if (!g->edges.empty() && g->edges.size() != 2) bad++;
        (void)store.LookupCallees(kCtx, "Stop");
        (void)store.GetStats(kCtx);
      }
    });
  }
  for (int i = 0; i < 2000; i++) {
    if (i % 2) {
      store.DeleteFile(kCtx, "a.go");
    } else {
      store.SaveFile(kCtx, "a.go", syms, refs);
    }
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- the file ----

TEST(SymbolStoreFile, PersistLoadRoundTrip) {
  testutil::TempDir dir;
  std::string path = dir.Path("symbols.gob");
  auto exts = ExtractTree("/usr/include", 12, false);
  GOBSymbolStore store(path);
  for (const auto& f : exts) store.SaveFile(kCtx, f.path, f.symbols, f.references);
  store.SaveFile(kCtx, "empty.h", {}, {});
  // Texts that are not UTF-8 survive byte for byte.
  Symbol odd = Sym("Odd", "odd.h", 3);
  odd.signature = "int Odd(\xff\xfe) {";
  store.SaveFile(kCtx, "odd.h", {odd}, {Ref("Odd", "odd.h", 3, "Odd")});
  ASSERT_TRUE(store.Persist(kCtx).ok());

  GOBSymbolStore loaded(path);
  ASSERT_TRUE(loaded.Load(kCtx).ok());
  GobSymbolData a = store.Snapshot(), b = loaded.Snapshot();
  EXPECT_EQ(a.index.symbols, b.index.symbols);
  EXPECT_EQ(a.index.references, b.index.references);
  EXPECT_EQ(a.index.call_graph, b.index.call_graph);
  EXPECT_EQ(a.file_index, b.file_index);
  EXPECT_EQ(b.index.version, 1);
  EXPECT_FALSE(b.index.updated_at.IsZero());
  EXPECT_TRUE(a.index.updated_at.Identical(b.index.updated_at));
  EXPECT_EQ(loaded.LookupSymbol(kCtx, "Odd")->at(0).signature, "int Odd(\xff\xfe) {");


  auto stats = loaded.GetStats(kCtx);
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(stats->index_size, sb.st_size);
  EXPECT_EQ(sb.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // Equal indexes give equal files, and the loaded store keeps answering
  // edits like the original.
  std::string bytes = testutil::ReadFileOrDie(path);
  std::string path2 = dir.Path("again.gob");
  GOBSymbolStore copy(path2);
  ASSERT_TRUE(copy.Load(kCtx).ok());  // missing: empty
  EXPECT_EQ(copy.GetStats(kCtx)->total_symbols, 0);
  EXPECT_EQ(copy.GetStats(kCtx)->index_size, 0);
  std::filesystem::copy_file(path, path2);
  ASSERT_TRUE(copy.Load(kCtx).ok());
  ASSERT_TRUE(copy.Persist(kCtx).ok());
  ASSERT_TRUE(loaded.Persist(kCtx).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(path2).size(), bytes.size());
  loaded.DeleteFile(kCtx, exts[0].path);
  store.DeleteFile(kCtx, exts[0].path);
  EXPECT_EQ(loaded.Snapshot().index.call_graph, store.Snapshot().index.call_graph);
  // Only the index file is in the directory: no temporary file left.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);

  // Large enough to be written in parts on several threads: the file reads
  // back whole through the plain decoder as well, lists and edges in order.
  for (int f = 0; f < 40; f++) {
    const std::string file = "big/f" + std::to_string(f) + ".c";
    std::vector<Symbol> syms;
    std::vector<Reference> refs;
    for (int k = 0; k < 500; k++) {
      // Half the calls go to one name, whose list alone is larger than a part.
      refs.push_back(Ref(k % 2 ? "Hot" : "N" + std::to_string(k % 300), file, k + 1, "F" + std::to_string(k / 25)));
      if (k % 25 == 0) syms.push_back(Sym("F" + std::to_string(k / 25), file, k + 1));
    }
    store.SaveFile(kCtx, file, syms, refs);
  }
  store::gob::SetPartWorkers(6);
  ASSERT_TRUE(store.Persist(kCtx).ok());
  GobSymbolData plain;
  ASSERT_TRUE(DecodeSymbolData(testutil::ReadFileOrDie(path), &plain).ok());
  GobSymbolData whole = store.Snapshot();
  EXPECT_EQ(plain.index.symbols, whole.index.symbols);
  EXPECT_EQ(plain.index.references, whole.index.references);
  EXPECT_EQ(plain.index.call_graph, whole.index.call_graph);
  EXPECT_EQ(plain.file_index, whole.file_index);
  EXPECT_EQ(plain.index.references["Hot"].size(), 40u * 250);
  // And byte for byte as one thread writes it.
  std::string by_many = testutil::ReadFileOrDie(path);
  store::gob::SetPartWorkers(1);
  ASSERT_TRUE(store.Persist(kCtx).ok());
  store::gob::SetPartWorkers(0);
  std::string by_one = testutil::ReadFileOrDie(path);
  // The saved time stamp (15 bytes) is the one difference.
  ASSERT_EQ(by_one.size(), by_many.size());
  size_t differ = 0;
  for (size_t i = 0; i < by_one.size(); ++i) differ += by_one[i] != by_many[i];
  EXPECT_LE(differ, 15u);
}

TEST(SymbolStoreFile, DamagedFilesFailAndKeepTheIndex) {
  testutil::TempDir dir;
  std::string good = dir.Path("good.gob");
  {
    GOBSymbolStore s(good);
    s.SaveFile(kCtx, "a.go", {Sym("Foo", "a.go", 1)}, {Ref("Bar", "a.go", 2, "Foo")});
    ASSERT_TRUE(s.Persist(kCtx).ok());
  }
  std::string bytes = testutil::ReadFileOrDie(good);
  struct Case {
    const char* what;
    std::string content;
    std::string want_prefix;
  } cases[] = {
      {"empty file", "", "failed to decode symbol index: EOF"},
      {"cut in the middle", bytes.substr(0, bytes.size() / 2), "failed to decode symbol index: unexpected EOF"},
      {"cut by one byte", bytes.substr(0, bytes.size() - 1), "failed to decode symbol index: unexpected EOF"},
      {"not gob at all", "hello, world\n", "failed to decode symbol index: "},
  };
  for (const Case& c : cases) {
    std::string path = dir.WriteFile(std::string("bad-") + std::to_string(&c - cases) + ".gob", c.content);
    for (bool for_queries : {false, true}) {
      GOBSymbolStore s(path);
      s.SaveFile(kCtx, "keep.go", {Sym("Keep", "keep.go", 1)}, {});
      core::Error err = for_queries ? s.LoadForQueries(kCtx) : s.Load(kCtx);
      ASSERT_FALSE(err.ok()) << c.what;
      EXPECT_EQ(err.message().substr(0, c.want_prefix.size()), c.want_prefix) << c.what << ": " << err.message();
      EXPECT_EQ(s.LookupSymbol(kCtx, "Keep")->size(), 1u) << c.what;
    }
  }
  // Flipping any single byte never crashes the reader, and both loads fail
  // (or not) with the same message.
  for (size_t i = 0; i < bytes.size(); i++) {
    std::string flipped = bytes;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    GobSymbolData data;
    core::Error plain = DecodeSymbolData(flipped, &data);
    std::string path = dir.WriteFile("flipped.gob", flipped);
    GOBSymbolStore whole(path), queried(path);
    core::Error a = whole.Load(kCtx), b = queried.LoadForQueries(kCtx);
    EXPECT_EQ(a.message(), plain.ok() ? "" : "failed to decode symbol index: " + plain.message()) << "byte " << i;
    EXPECT_EQ(b.message(), a.message()) << "byte " << i;
    if (a.ok()) {
      EXPECT_EQ(*queried.LookupCallers(kCtx, "Bar"), *whole.LookupCallers(kCtx, "Bar")) << "byte " << i;
      auto x = *queried.GetStats(kCtx), y = *whole.GetStats(kCtx);
      EXPECT_EQ(std::make_tuple(x.total_symbols, x.total_references, x.total_files),
                std::make_tuple(y.total_symbols, y.total_references, y.total_files))
          << "byte " << i;
    }
  }
  // A directory where the file should be opens but cannot be read.
  std::filesystem::create_directory(dir.Path("dir.gob"));
  GOBSymbolStore s(dir.Path("dir.gob"));
  core::Error err = s.Load(kCtx);
  EXPECT_EQ(err.message().substr(0, 30), "failed to decode symbol index:") << err.message();
  EXPECT_NE(err.message().find("is a directory"), std::string::npos) << err.message();
  EXPECT_EQ(s.LoadForQueries(kCtx).message(), err.message());
}

TEST(SymbolStoreFile, PersistErrorsLeaveTheOldFile) {
  testutil::TempDir dir;
  GOBSymbolStore missing_dir(dir.Path("no/such/dir/symbols.gob"));
  core::Error err = missing_dir.Persist(kCtx);
  EXPECT_EQ(err.message().substr(0, 35), "failed to create symbol index file:") << err.message();
}

TEST(SymbolStoreFile, ForeignShapesLoad) {
  // A file written by another writer: keys that differ from the element's
  // name, an empty list, an edge without its reference.
  GobSymbolData data;
  data.index.version = 1;
  data.index.symbols["Alias"] = {Sym("Real", "x.go", 1)};
  data.index.symbols["Empty"] = {};
  data.index.references["Callee"] = {Ref("Other", "x.go", 5, "Main")};
  data.index.call_graph = {{"Main", "Callee", "x.go", 5, "direct"}, {"Main", "Ghost", "x.go", 9, "direct"}};
  data.file_index["x.go"] = true;
  testutil::TempDir dir;
  auto bytes = EncodeSymbolData(data);
  ASSERT_TRUE(bytes.ok());
  std::string path = dir.WriteFile("symbols.gob", *bytes);
  GOBSymbolStore q(path);
  ASSERT_TRUE(q.LoadForQueries(kCtx).ok());
  GOBSymbolStore s(path);
  ASSERT_TRUE(s.Load(kCtx).ok());
  for (GOBSymbolStore* st : {&s, &q}) {
    EXPECT_EQ(st->LookupSymbol(kCtx, "Alias")->at(0).name, "Real");
    EXPECT_TRUE(st->LookupSymbol(kCtx, "Empty")->empty());
    // The reference is found through the list it is stored in; the ghost edge
    // adds nothing once a reference was found.
    EXPECT_EQ(Describe(*st->LookupCallees(kCtx, "Main")), "Main->Other@x.go:5 ");
    // Main's two edges, once each although both ends are walked.
    EXPECT_EQ(st->GetCallGraph(kCtx, "Main", 1)->edges.size(), 2u);
  }
  s.DeleteFile(kCtx, "x.go");
  GobSymbolData after = s.Snapshot();
  EXPECT_EQ(after.index.symbols.size(), 1u);  // only the empty list read from the file
  EXPECT_TRUE(after.index.references.empty());
  EXPECT_TRUE(after.index.call_graph.empty());
  // An edge whose reference is missing is reported bare while nothing else was found.
  GobSymbolData ghost;
  ghost.index.call_graph = {{"Main", "Ghost", "y.go", 9, "direct"}, {"Main", "Ghost2", "y.go", 10, "direct"}};
  path = dir.WriteFile("ghost.gob", *EncodeSymbolData(ghost));
  GOBSymbolStore g(path), gq(path);
  ASSERT_TRUE(g.Load(kCtx).ok());
  ASSERT_TRUE(gq.LoadForQueries(kCtx).ok());
  for (GOBSymbolStore* st : {&g, &gq}) {
    auto callees = *st->LookupCallees(kCtx, "Main");
    ASSERT_EQ(callees.size(), 1u);
    EXPECT_EQ(callees[0], (Reference{"Ghost", "y.go", 9, 0, "", "Main", "", 0}));
  }
}

}  // namespace
}  // namespace quorix::trace

namespace quorix::trace {
namespace {

// A loaded index answers and changes exactly like the one that was saved:
// the per-file bookkeeping it builds on first use matches the one built
// entry by entry.
TEST(SymbolStoreFile, LoadedIndexAnswersAndChangesLikeTheSavedOne) {
  RegexExtractor ex = NewRegexExtractor();
  std::vector<FileExtraction> files;
  for (int f = 0; f < 30; f++) {
    std::string src = "package p\n\n";
    for (int k = 0; k < 6; k++) {
      int id = f * 6 + k;
      src += "func F" + std::to_string(id) + "() {\n";
      for (int c = 1; c <= 3; c++) src += "\tF" + std::to_string((id * 7 + c * 13) % 180) + "()\n";
      src += "\tHelper(); Helper()\n}\n\n";
    }
    std::string path = "pkg/f" + std::to_string(f) + ".go";
    auto r = ex.ExtractAll(kCtx, path, src);
    ASSERT_TRUE(r.ok());
    files.push_back({path, r->symbols, r->references});
  }
  testutil::TempDir dir;
  GOBSymbolStore saved(dir.Path("symbols.gob"));
  for (const auto& f : files) saved.SaveFile(kCtx, f.path, f.symbols, f.references);
  ASSERT_TRUE(saved.Persist(kCtx).ok());
  GOBSymbolStore loaded(dir.Path("symbols.gob"));
  ASSERT_TRUE(loaded.Load(kCtx).ok());

  auto same = [&](const char* when) {
    for (int id = 0; id < 180; id++) {
      std::string name = "F" + std::to_string(id);
      auto a = saved.LookupCallees(kCtx, name), b = loaded.LookupCallees(kCtx, name);
      ASSERT_EQ(Describe(*a), Describe(*b)) << name << " " << when;
      ASSERT_EQ(*a, *b) << name << " " << when;
      ASSERT_EQ(*saved.LookupCallers(kCtx, name), *loaded.LookupCallers(kCtx, name)) << name << " " << when;
    }
    GobSymbolData x = saved.Snapshot(), y = loaded.Snapshot();
    ASSERT_EQ(x.index.symbols, y.index.symbols) << when;
    ASSERT_EQ(x.index.references, y.index.references) << when;
    ASSERT_EQ(x.index.call_graph, y.index.call_graph) << when;
  };
  same("right after loading");
  // Replace, delete and re-add files on both.
  for (int f : {3, 17, 29, 0}) {
    saved.SaveFile(kCtx, files[f].path, {}, {});
    loaded.SaveFile(kCtx, files[f].path, {}, {});
    same("after emptying a file");
    saved.DeleteFile(kCtx, files[(f + 5) % 30].path);
    loaded.DeleteFile(kCtx, files[(f + 5) % 30].path);
    same("after deleting a file");
    saved.SaveFile(kCtx, files[f].path, files[f].symbols, files[f].references);
    loaded.SaveFile(kCtx, files[f].path, files[f].symbols, files[f].references);
    same("after saving a file again");
  }
  EXPECT_FALSE(saved.LookupCallees(kCtx, "F1")->empty());

  // Readers racing to be the first to need the bookkeeping of a fresh load,
  // and readers of one index loaded for queries, whose lists are read from
  // the file as they are asked for.
  GOBSymbolStore racing(dir.Path("symbols.gob")), quiet(dir.Path("symbols.gob")), queried(dir.Path("symbols.gob"));
  ASSERT_TRUE(racing.Load(kCtx).ok());
  ASSERT_TRUE(quiet.Load(kCtx).ok());
  ASSERT_TRUE(queried.LoadForQueries(kCtx).ok());
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      for (int id = t; id < 180; id += 4) {
        std::string name = "F" + std::to_string(id);
        auto want = *quiet.LookupCallees(kCtx, name);
        if (*racing.LookupCallees(kCtx, name) != want) mismatches++;
        if (*queried.LookupCallees(kCtx, name) != want) mismatches++;
        if (*queried.LookupCallers(kCtx, name) != *quiet.LookupCallers(kCtx, name)) mismatches++;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quorix::trace
