#include "trace/result.h"

namespace quorix::trace {

core::Error CheckIndexNotEmpty(const core::Context& ctx, const GOBSymbolStore& store) {
  auto stats = store.GetStats(ctx);
  if (!stats.ok() || stats->total_symbols == 0) return core::Error::New(kEmptyIndexMessage);
  return core::Error();
}

namespace {

// The first definition of `name`, if any.
core::Result<std::optional<Symbol>> FirstDefinition(const core::Context& ctx, const GOBSymbolStore& store,
                                                    const std::string& name) {
  auto defs = store.LookupSymbol(ctx, name);
  if (!defs.ok()) return defs.error();
  if (defs->empty()) return std::optional<Symbol>();
  return std::optional<Symbol>(std::move(defs->front()));
}

CallSite SiteOf(const Reference& r) { return CallSite{r.file, r.line, r.context}; }

// The query, the mode and the first definition of `name`; false (and no
// symbol) when the name is not defined.
core::Result<bool> StartResult(const core::Context& ctx, const GOBSymbolStore& store, const std::string& name,
                               const std::string& mode, TraceResult* result) {
  result->query = name;
  result->mode = mode;
  auto def = FirstDefinition(ctx, store, name);
  if (!def.ok()) return core::Wrap("failed to lookup symbol", def.error());
  if (!def->has_value()) return false;
  result->symbol = std::move(**def);
  return true;
}

}  // namespace

core::Result<TraceResult> BuildCallersResult(const core::Context& ctx, const GOBSymbolStore& store,
                                             const std::string& name, const std::string& mode) {
  TraceResult result;
  auto defined = StartResult(ctx, store, name, mode, &result);
  if (!defined.ok()) return defined.error();
  if (!*defined) return result;

  auto refs = store.LookupCallers(ctx, name);
  if (!refs.ok()) return core::Wrap("failed to lookup callers", refs.error());
  for (const Reference& r : *refs) {
    CallerInfo info;
    auto caller = FirstDefinition(ctx, store, r.caller_name);
    if (caller.ok() && caller->has_value()) {
      info.symbol = std::move(**caller);
    } else {
      info.symbol.name = r.caller_name;
      info.symbol.file = r.caller_file;
      info.symbol.line = r.caller_line;
    }
    info.call_site = SiteOf(r);
    result.callers.push_back(std::move(info));
  }
  return result;
}

core::Result<TraceResult> BuildCalleesResult(const core::Context& ctx, const GOBSymbolStore& store,
                                             const std::string& name, const std::string& mode) {
  TraceResult result;
  auto defined = StartResult(ctx, store, name, mode, &result);
  if (!defined.ok()) return defined.error();
  if (!*defined) return result;

  auto refs = store.LookupCallees(ctx, name);
  if (!refs.ok()) return core::Wrap("failed to lookup callees", refs.error());
  for (const Reference& r : *refs) {
    CalleeInfo info;
    auto callee = FirstDefinition(ctx, store, r.symbol_name);
    if (callee.ok() && callee->has_value()) {
      info.symbol = std::move(**callee);
    } else {
      info.symbol.name = r.symbol_name;
    }
    info.call_site = SiteOf(r);
    result.callees.push_back(std::move(info));
  }
  return result;
}

core::Result<TraceResult> BuildGraphResult(const core::Context& ctx, const GOBSymbolStore& store,
                                           const std::string& name, const std::string& mode, int64_t depth) {
  auto graph = store.GetCallGraph(ctx, name, depth);
  if (!graph.ok()) return core::Wrap("failed to build call graph", graph.error());
  TraceResult result;
  result.query = name;
  result.mode = mode;
  result.graph = std::move(*graph);
  return result;
}

// ---- JSON ----

void WriteSymbolJSON(core::JsonWriter* w, const Symbol& s) {
  w->BeginObject();
  w->Key("name").String(s.name);
  w->Key("kind").String(s.kind);
  w->Key("file").String(s.file);
  w->Key("line").Int(s.line);
  if (s.end_line != 0) w->Key("end_line").Int(s.end_line);
  if (!s.signature.empty()) w->Key("signature").String(s.signature);
  if (!s.receiver.empty()) w->Key("receiver").String(s.receiver);
  if (!s.package.empty()) w->Key("package").String(s.package);
  if (s.exported) w->Key("exported").Bool(true);
  w->Key("language").String(s.language);
  w->EndObject();
}

void WriteReferenceJSON(core::JsonWriter* w, const Reference& r) {
  w->BeginObject();
  w->Key("symbol_name").String(r.symbol_name);
  w->Key("file").String(r.file);
  w->Key("line").Int(r.line);
  if (r.column != 0) w->Key("column").Int(r.column);
  w->Key("context").String(r.context);
  w->Key("caller_name").String(r.caller_name);
  w->Key("caller_file").String(r.caller_file);
  w->Key("caller_line").Int(r.caller_line);
  w->EndObject();
}

void WriteCallEdgeJSON(core::JsonWriter* w, const CallEdge& e) {
  w->BeginObject();
  w->Key("caller").String(e.caller);
  w->Key("callee").String(e.callee);
  w->Key("file").String(e.file);
  w->Key("line").Int(e.line);
  if (!e.call_type.empty()) w->Key("call_type").String(e.call_type);
  w->EndObject();
}

namespace {

void WriteCallSiteJSON(core::JsonWriter* w, const CallSite& c) {
  w->BeginObject();
  w->Key("file").String(c.file);
  w->Key("line").Int(c.line);
  w->Key("context").String(c.context);
  w->EndObject();
}

template <class Info>
void WriteInfoJSON(core::JsonWriter* w, const Info& info) {
  w->BeginObject();
  w->Key("symbol");
  WriteSymbolJSON(w, info.symbol);
  w->Key("call_site");
  WriteCallSiteJSON(w, info.call_site);
  w->EndObject();
}

}  // namespace

void WriteCallGraphJSON(core::JsonWriter* w, const CallGraph& g) {
  w->BeginObject();
  w->Key("root").String(g.root);
  w->Key("nodes").BeginObject();
  for (const auto& [name, sym] : g.nodes) {  // std::map: byte order
    w->Key(name);
    WriteSymbolJSON(w, sym);
  }
  w->EndObject();
  w->Key("edges").BeginArray();
  for (const CallEdge& e : g.edges) WriteCallEdgeJSON(w, e);
  w->EndArray();
  w->Key("depth").Int(g.depth);
  w->EndObject();
}

void WriteTraceResultJSON(core::JsonWriter* w, const TraceResult& r) {
  w->BeginObject();
  w->Key("query").String(r.query);
  w->Key("mode").String(r.mode);
  if (r.symbol) {
    w->Key("symbol");
    WriteSymbolJSON(w, *r.symbol);
  }
  if (!r.callers.empty()) {
    w->Key("callers").BeginArray();
    for (const CallerInfo& c : r.callers) WriteInfoJSON(w, c);
    w->EndArray();
  }
  if (!r.callees.empty()) {
    w->Key("callees").BeginArray();
    for (const CalleeInfo& c : r.callees) WriteInfoJSON(w, c);
    w->EndArray();
  }
  if (r.graph) {
    w->Key("graph");
    WriteCallGraphJSON(w, *r.graph);
  }
  w->EndObject();
}

void WriteSymbolStatsJSON(core::JsonWriter* w, const SymbolStats& s) {
  w->BeginObject();
  w->Key("total_symbols").Int(s.total_symbols);
  w->Key("total_references").Int(s.total_references);
  w->Key("total_files").Int(s.total_files);
  w->Key("index_size").Int(s.index_size);
  w->Key("last_updated").String(s.last_updated.FormatRFC3339Nano());
  w->EndObject();
}

std::string TraceResultJSON(const TraceResult& r) {
  std::string out;
  core::JsonWriter w(&out, true);
  WriteTraceResultJSON(&w, r);
  return out;
}

}  // namespace quorix::trace
