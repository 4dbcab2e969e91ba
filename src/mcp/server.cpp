#include "mcp/server.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/strings.h"
#include "embedder/factory.h"
#include "search/output.h"
#include "search/search.h"
#include "store/factory.h"
#include "trace/result.h"
#include "trace/store.h"

namespace quorix::mcp {

using json = nlohmann::json;

namespace {

constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kDefaultDepth = 2;

std::string Describe(const char* prefix, const core::Error& err) { return std::string(prefix) + ": " + err.message(); }

// Releases what a tool call holds when the call ends, store before
// embedder. A store built for the call is closed when it is let go (see
// openStore); close errors are dropped on purpose: the answer has been
// computed.
struct CallResources {
  std::unique_ptr<embedder::Embedder> embedder;
  std::shared_ptr<store::VectorStore> store;
  ~CallResources() {
    store.reset();
    if (embedder) (void)embedder->Close();
  }
};

int64_t saturate(double v) {
  v = std::trunc(v);
  // 2^63 is exactly representable; anything at or above it is out of range.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

bool readStringArg(const json& args, const char* key, std::string* out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

int64_t readIntArg(const json& args, const char* key, int64_t fallback) {
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) return saturate(it->get<double>());
  if (it->is_string()) {
    // A decimal integer with an optional sign and nothing else.
    const std::string& s = it->get_ref<const std::string&>();
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return fallback;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (magnitude > limit) return fallback;
    if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
  }
  return fallback;
}

std::string formatBytes(int64_t n) {
  if (n == 0) return "N/A";
  if (n < 1024) return core::Sprintf("%lld B", static_cast<long long>(n));
  int64_t div = 1024;
  int exp = 0;
  while (n / div >= 1024) {
    div *= 1024;
    exp++;
  }
  return core::Sprintf("%.1f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string IndexStatusJSON(const IndexStatus& s) {
  std::string out;
  core::JsonWriter w(&out);
  w.BeginObject();
  w.Key("total_files").Int(s.total_files);
  w.Key("total_chunks").Int(s.total_chunks);
  w.Key("index_size").String(s.index_size);
  w.Key("last_updated").String(s.last_updated);
  w.Key("provider").String(s.provider);
  w.Key("model").String(s.model);
  w.Key("symbols_ready").Bool(s.symbols_ready);
  w.EndObject();
  return out;
}

Server::Server(std::string project_root)
    : mcp_server_(ServerOptions{kServerName, kServerVersion}), project_root_(std::move(project_root)) {
  registerTools();
}

core::Result<std::unique_ptr<Server>> NewServer(const std::string& project_root) {
  return std::make_unique<Server>(project_root);
}

void Server::registerTools() {
  auto bind = [this](ToolResult (Server::*handler)(const core::Context&, const json&) const) {
    return [this, handler](const core::Context& ctx, const json& args) { return (this->*handler)(ctx, args); };
  };
  mcp_server_.AddTool(Tool{
      "quorix_search",
      "Semantic code search. Search your codebase using natural language queries. Returns the most relevant "
      "code chunks with file paths, line numbers, and similarity scores.",
      {{"query", "string",
        "Natural language search query (e.g., 'user authentication flow', 'error handling middleware')", true},
       {"limit", "number", "Maximum number of results to return (default: 10)", false}},
      bind(&Server::handleSearch)});
  mcp_server_.AddTool(Tool{"quorix_trace_callers",
                           "Find all functions that call the specified symbol. Useful for understanding code "
                           "dependencies before modifying a function.",
                           {{"symbol", "string", "Name of the function/method to find callers for", true}},
                           bind(&Server::handleTraceCallers)});
  mcp_server_.AddTool(Tool{"quorix_trace_callees",
                           "Find all functions called by the specified symbol. Useful for understanding what a "
                           "function depends on.",
                           {{"symbol", "string", "Name of the function/method to find callees for", true}},
                           bind(&Server::handleTraceCallees)});
  mcp_server_.AddTool(Tool{"quorix_trace_graph",
                           "Build a complete call graph around a symbol showing both callers and callees up to a "
                           "specified depth.",
                           {{"symbol", "string", "Name of the function/method to build graph for", true},
                            {"depth", "number", "Maximum depth for graph traversal (default: 2)", false}},
                           bind(&Server::handleTraceGraph)});
  mcp_server_.AddTool(Tool{"quorix_index_status",
                           "Check the health and status of the quorix index. Returns statistics about indexed "
                           "files, chunks, and configuration.",
                           {},
                           bind(&Server::handleIndexStatus)});
}

core::Result<std::unique_ptr<embedder::Embedder>> Server::createEmbedder(const config::Config& cfg) const {
  // The MCP caller does not ping: construction needs no request context.
  return embedder::NewEmbedderFromConfig(core::Context::Background(), cfg, core::Caller::kMCP);
}

core::Result<std::unique_ptr<store::VectorStore>> Server::createStore(const core::Context& ctx,
                                                                      const config::Config& cfg) const {
  return store::NewStoreFromConfig(ctx, cfg, project_root_, core::Caller::kMCP);
}

core::Result<std::shared_ptr<store::VectorStore>> Server::openStore(const core::Context& ctx,
                                                                    const config::Config& cfg) const {
  auto build = [&]() -> core::Result<std::shared_ptr<store::VectorStore>> {
    auto st = createStore(ctx, cfg);
    if (!st.ok()) return st.error();
    // Read only: closing writes nothing back, and its error is of no use.
    return std::shared_ptr<store::VectorStore>(std::move(st).value().release(), [](store::VectorStore* s) {
      (void)s->Close();
      delete s;
    });
  };
  if (cfg.store.backend != "gob") {
    vectors_.Clear();  // the local index is not in use: no copy is kept
    return build();
  }
  return vectors_.Get(config::GetIndexPath(project_root_), build);
}

core::Result<std::shared_ptr<trace::GOBSymbolStore>> Server::openSymbols(const core::Context& ctx) const {
  return symbols_.Get(config::GetSymbolIndexPath(project_root_),
                      [&]() -> core::Result<std::shared_ptr<trace::GOBSymbolStore>> {
                        auto symbols = trace::NewGOBSymbolStore(config::GetSymbolIndexPath(project_root_));
                        core::Error err = symbols->LoadForQueries(ctx);
                        if (!err.ok()) {
                          return core::Error::New("failed to load symbol index: " + err.message() +
                                                  ". Run 'quorix watch' first");
                        }
                        return std::shared_ptr<trace::GOBSymbolStore>(std::move(symbols));
                      });
}

ToolResult Server::handleSearch(const core::Context& ctx, const json& args) const {
  std::string query;
  if (!readStringArg(args, "query", &query)) return ToolResult::Error("query parameter is required");
  int64_t limit = readIntArg(args, "limit", kDefaultLimit);
  if (limit <= 0) limit = kDefaultLimit;

  auto cfg = config::Load(project_root_);
  if (!cfg.ok()) return ToolResult::Error(Describe("failed to load configuration", cfg.error()));

  CallResources res;
  auto emb = createEmbedder(*cfg);
  if (!emb.ok()) return ToolResult::Error(Describe("failed to initialize embedder", emb.error()));
  res.embedder = std::move(emb).value();
  auto st = openStore(ctx, *cfg);
  if (!st.ok()) return ToolResult::Error(Describe("failed to initialize store", st.error()));
  res.store = std::move(st).value();

  search::Searcher searcher = search::NewSearcher(res.store.get(), res.embedder.get(), cfg->search);
  auto results = searcher.Search(ctx, query, limit);
  if (!results.ok()) return ToolResult::Error(Describe("search failed", results.error()));

  std::string text;
  search::AppendResultsJSON(&text, *results, /*with_content=*/true);
  return ToolResult::Text(std::move(text));
}

ToolResult Server::handleTraceCallers(const core::Context& ctx, const json& args) const {
  return handleCallersOrCallees(ctx, args, /*callers=*/true);
}

ToolResult Server::handleTraceCallees(const core::Context& ctx, const json& args) const {
  return handleCallersOrCallees(ctx, args, /*callers=*/false);
}

ToolResult Server::handleCallersOrCallees(const core::Context& ctx, const json& args, bool callers) const {
  std::string symbol;
  if (!readStringArg(args, "symbol", &symbol)) return ToolResult::Error("symbol parameter is required");

  auto symbols = openSymbols(ctx);
  if (!symbols.ok()) return ToolResult::Error(symbols.error().message());
  core::Error err = trace::CheckIndexNotEmpty(ctx, **symbols);
  if (!err.ok()) return ToolResult::Error(err.message());

  // The trace tools have no mode argument: extraction is always by pattern.
  auto result = callers ? trace::BuildCallersResult(ctx, **symbols, symbol, "fast")
                        : trace::BuildCalleesResult(ctx, **symbols, symbol, "fast");
  if (!result.ok()) return ToolResult::Error(result.error().message());
  return ToolResult::Text(trace::TraceResultJSON(*result));
}

ToolResult Server::handleTraceGraph(const core::Context& ctx, const json& args) const {
  std::string symbol;
  if (!readStringArg(args, "symbol", &symbol)) return ToolResult::Error("symbol parameter is required");
  int64_t depth = readIntArg(args, "depth", kDefaultDepth);
  if (depth <= 0) depth = kDefaultDepth;

  auto symbols = openSymbols(ctx);
  if (!symbols.ok()) return ToolResult::Error(symbols.error().message());
  core::Error err = trace::CheckIndexNotEmpty(ctx, **symbols);
  if (!err.ok()) return ToolResult::Error(err.message());

  auto result = trace::BuildGraphResult(ctx, **symbols, symbol, "fast", depth);
  if (!result.ok()) return ToolResult::Error(result.error().message());
  return ToolResult::Text(trace::TraceResultJSON(*result));
}

ToolResult Server::handleIndexStatus(const core::Context& ctx, const json& args) const {
  auto cfg = config::Load(project_root_);
  if (!cfg.ok()) return ToolResult::Error(Describe("failed to load configuration", cfg.error()));

  // No embedder: the report must work while the embedding service is down.
  CallResources res;
  auto st = openStore(ctx, *cfg);
  if (!st.ok()) return ToolResult::Error(Describe("failed to initialize store", st.error()));
  res.store = std::move(st).value();
  auto stats = res.store->GetStats(ctx);
  if (!stats.ok()) return ToolResult::Error(Describe("failed to get stats", stats.error()));

  IndexStatus status;
  status.total_files = stats->total_files;
  status.total_chunks = stats->total_chunks;
  status.index_size = formatBytes(stats->index_size);
  status.last_updated = stats->last_updated.FormatDateTime();
  status.provider = cfg->embedder.provider;
  status.model = cfg->embedder.model;

  // A symbol index that does not load only leaves symbols_ready false.
  auto symbols = openSymbols(ctx);
  if (symbols.ok()) {
    auto sym_stats = (*symbols)->GetStats(ctx);
    status.symbols_ready = sym_stats.ok() && sym_stats->total_symbols > 0;
  }
  return ToolResult::Text(IndexStatusJSON(status));
}

core::Error Server::ServeFds(int in_fd, int out_fd, int stop_fd) { return mcp_server_.Run(in_fd, out_fd, stop_fd); }

core::Error Server::Serve() {
  // SIGINT and SIGTERM are taken from a signal descriptor that ends the read
  // loop. They are blocked before the worker threads exist, so every thread
  // inherits the mask and none of them is killed by the default action.
  sigset_t stop_signals, old_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask) != 0) {
    return core::Error::New("failed to block stop signals");
  }
  int sfd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) {
    core::Error err = core::Error::FromErrno(errno, "signalfd", "SIGINT/SIGTERM");
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return err;
  }
  // A client that goes away must not kill the server with SIGPIPE while a
  // response is written; the write error ends the loop instead.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &old_pipe);

  core::Error err = ServeFds(STDIN_FILENO, STDOUT_FILENO, sfd);

  // Consume the stop signals that arrived, so restoring the mask does not
  // deliver them with their default action.
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  ::close(sfd);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

}  // namespace quorix::mcp
