// Extraction and indexing of arbitrary bytes: no crash, and the answers keep
// their basic promises (lines within the content, callers defined before
// their calls, the store's lists and edges in step).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trace/extractor.h"
#include "trace/store.h"

namespace {

// The first input byte, modulo the table's length, picks the entry: with 12 entries, byte 14 gives
// index 2, ".ts". Reordering the table changes what a saved input exercises.
const char* const kExtensions[] = {".go", ".js", ".ts", ".py", ".php", ".c", ".zig", ".rs", ".cpp", ".java", ".cs", ".jsx"};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no extension to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  using namespace quorix;
  const core::Context ctx = core::Context::Background();
  std::string path = std::string("f") + kExtensions[data[0] % std::size(kExtensions)];
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  int64_t lines = trace::CountLines(content, content.size());

  auto r = trace::NewRegexExtractor().ExtractAll(ctx, path, content);
  Check(r.ok());
  for (const trace::Symbol& s : r->symbols) {
    Check(s.line >= 1 && s.line <= lines && !s.name.empty());
    Check(s.signature.size() <= trace::kSignatureLimit + 3);
  }
  for (const trace::Reference& ref : r->references) {
    Check(ref.line >= 1 && ref.line <= lines);
    // Equality is allowed: a call may share the line on which its caller starts.
    Check(ref.caller_line <= ref.line);
    Check(ref.context.size() <= trace::kContextLimit + 3);
  }

  trace::GOBSymbolStore store("unused");
  store.SaveFile(ctx, path, r->symbols, r->references);
  // Saving the same path again must replace the first save, not add to it. One DeleteFile at the
  // end then has to bring the symbol and reference totals to zero and leave no call edges.
  store.SaveFile(ctx, path, r->symbols, r->references);
  for (const trace::Reference& ref : r->references) {
    (void)store.LookupCallees(ctx, ref.caller_name);
    (void)store.GetCallGraph(ctx, ref.symbol_name, 2);
  }
  // The snapshot is taken while the file's entries are still stored; only successful decoding is
  // checked, not equal contents.
  auto bytes = trace::EncodeSymbolData(store.Snapshot());
  Check(bytes.ok());
  trace::GobSymbolData back;
  Check(trace::DecodeSymbolData(*bytes, &back).ok());
  store.DeleteFile(ctx, path);
  Check(store.GetStats(ctx)->total_symbols == 0 && store.GetStats(ctx)->total_references == 0);
  Check(store.Snapshot().index.call_graph.empty());
  return 0;
}
