// Feeds arbitrary bytes to the symbol store as symbols.gob, loaded whole
// and loaded for queries: both must fail with the message the plain
// decoding gives, or answer every question alike.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "trace/store.h"

namespace {

using namespace quorix::trace;

const quorix::core::Context kCtx = quorix::core::Context::Background();

// The process id keeps fuzzing processes that run side by side from overwriting each other's file.
// A TMPDIR that is set but empty counts as unset.
std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/symbols-fuzz-" + std::to_string(getpid()) + ".gob";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = TempPath();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  GobSymbolData plain;
  quorix::core::Error want = DecodeSymbolData(bytes, &plain);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  GOBSymbolStore whole(path), queried(path);
  quorix::core::Error a = whole.Load(kCtx), b = queried.LoadForQueries(kCtx);
  // Both loads must give the decoder's message behind this prefix. Success is expected as an empty
  // message, so one comparison covers both outcomes.
  const std::string expect = want.ok() ? "" : "failed to decode symbol index: " + want.message();
  if (a.message() != expect || b.message() != expect) __builtin_trap();
  if (!want.ok()) return 0;

  auto x = *whole.GetStats(kCtx), y = *queried.GetStats(kCtx);
  if (x.total_symbols != y.total_symbols || x.total_references != y.total_references ||
      x.total_files != y.total_files) {
    __builtin_trap();
  }
  // Asks both stores the same question and traps on the first difference. Call graphs are compared
  // at depth 0 as well as 2, so the case without any expansion steps is covered too.
  auto ask = [&](const std::string& name) {
    if (*whole.LookupSymbol(kCtx, name) != *queried.LookupSymbol(kCtx, name)) __builtin_trap();
    if (*whole.LookupCallers(kCtx, name) != *queried.LookupCallers(kCtx, name)) __builtin_trap();
    if (*whole.LookupCallees(kCtx, name) != *queried.LookupCallees(kCtx, name)) __builtin_trap();
    for (int64_t depth : {0, 2}) {
      auto g = whole.GetCallGraph(kCtx, name, depth), h = queried.GetCallGraph(kCtx, name, depth);
      if (g->nodes != h->nodes || g->edges != h->edges) __builtin_trap();
    }
  };
  // Names come from the plain decoding, not from either store, so an entry that both stores lost
  // is still asked for. Edge ends are asked separately because a name may occur in an edge alone.
  for (const auto& [name, list] : plain.index.symbols) ask(name);
  for (const auto& [name, list] : plain.index.references) ask(name);
  for (const CallEdge& e : plain.index.call_graph) {
    ask(e.caller);
    ask(e.callee);
  }
  return 0;
}
