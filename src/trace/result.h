// Building and rendering TraceResults: the part of the trace questions that
// the trace commands and the MCP trace tools share, so both give the same
// answer for the same index.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "trace/store.h"
#include "trace/symbols.h"

namespace quorix::trace {

inline constexpr const char* kEmptyIndexMessage =
    "symbol index is empty. Run 'quorix watch' first to build the index";

// Fails with kEmptyIndexMessage when the stats cannot be read or the index
// holds no symbol.
core::Error CheckIndexNotEmpty(const core::Context& ctx, const GOBSymbolStore& store);

// The callers of `name`. When `name` has no definition the result carries
// only query and mode (no symbol): the caller decides how to report that.
// Otherwise symbol = the first definition and one CallerInfo per reference,
// in stored order, whose symbol is the first definition of the reference's
// caller name or, when there is none ("<top-level>", say), a symbol made of
// the caller's name, file and line.
// Errors: "failed to lookup symbol: %w", "failed to lookup callers: %w".
core::Result<TraceResult> BuildCallersResult(const core::Context& ctx, const GOBSymbolStore& store,
                                             const std::string& name, const std::string& mode);

// The callees of `name`, as BuildCallersResult but from the callee side:
// each callee symbol is the first definition of the called name or, for an
// undefined name (a library call), a symbol holding only that name.
// Errors: "failed to lookup symbol: %w", "failed to lookup callees: %w".
core::Result<TraceResult> BuildCalleesResult(const core::Context& ctx, const GOBSymbolStore& store,
                                             const std::string& name, const std::string& mode);

// Query, mode and the call graph around `name` (an undefined name is not a
// separate case). Error: "failed to build call graph: %w".
core::Result<TraceResult> BuildGraphResult(const core::Context& ctx, const GOBSymbolStore& store,
                                           const std::string& name, const std::string& mode, int64_t depth);

// JSON forms with the omission rules of the records: empty optional texts,
// zero numbers and false flags are left out where the record says so, an
// absent symbol or graph and empty caller/callee lists are left out, graph
// nodes are keyed in byte order and graph edges are always an array.
void WriteSymbolJSON(core::JsonWriter* w, const Symbol& s);
void WriteReferenceJSON(core::JsonWriter* w, const Reference& r);
void WriteCallEdgeJSON(core::JsonWriter* w, const CallEdge& e);
void WriteCallGraphJSON(core::JsonWriter* w, const CallGraph& g);
void WriteTraceResultJSON(core::JsonWriter* w, const TraceResult& r);
void WriteSymbolStatsJSON(core::JsonWriter* w, const SymbolStats& s);

// The result indented with two spaces, without a trailing newline.
std::string TraceResultJSON(const TraceResult& r);

}  // namespace quorix::trace
