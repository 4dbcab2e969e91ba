// The quorix tool server: five tools for AI agents (semantic search, the
// three call-graph questions and an index health report) served over the
// Model Context Protocol on standard input and output.
//
// The project root is resolved once, at start. The configuration and the
// embedder are built afresh for every tool call, so a change of config.yaml
// is seen by the next call without a restart. The local index files
// (index.gob, symbols.gob) stay loaded between calls while they are
// unchanged on disk and are loaded again when they change (index_cache.h);
// network stores are built per call. Handlers may run concurrently; what
// they share is the loaded indexes, which are read only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "embedder/embedder.h"
#include "mcp/index_cache.h"
#include "mcp/protocol.h"
#include "store/store.h"
#include "trace/store.h"

namespace quorix::mcp {

inline constexpr const char* kServerName = "quorix";
inline constexpr const char* kServerVersion = "1.0.0";

// The index-status tool's answer.
struct IndexStatus {
  int64_t total_files = 0;
  int64_t total_chunks = 0;
  std::string index_size;    // formatBytes of the store's index size
  std::string last_updated;  // "2006-01-02 15:04:05" in the time's own zone
  std::string provider;
  std::string model;
  bool symbols_ready = false;
};

// The JSON text of the status: two-space indentation, no trailing newline.
std::string IndexStatusJSON(const IndexStatus& status);

// "N/A" for 0, "<n> B" below 1024, otherwise one decimal in the largest
// binary unit that keeps the value at 1 or above ("1.5 KB", "1.0 GB").
std::string formatBytes(int64_t n);

class Server {
 public:
  explicit Server(std::string project_root);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves standard input and output until the input ends or the process
  // receives SIGINT or SIGTERM. Calls that are running when the input ends
  // are still answered; on a signal they are cancelled. Diagnostics go to
  // standard error; standard output carries protocol messages only.
  core::Error Serve();

  // Serves one connection on the given descriptors; `stop_fd` (-1: none)
  // ends it when readable. What Serve runs, minus the signal plumbing.
  core::Error ServeFds(int in_fd, int out_fd, int stop_fd);

  const std::string& projectRoot() const { return project_root_; }
  ProtocolServer& protocol() { return mcp_server_; }

  // The tool handlers. `args` is the call's arguments object.
  ToolResult handleSearch(const core::Context& ctx, const nlohmann::json& args) const;
  ToolResult handleTraceCallers(const core::Context& ctx, const nlohmann::json& args) const;
  ToolResult handleTraceCallees(const core::Context& ctx, const nlohmann::json& args) const;
  ToolResult handleTraceGraph(const core::Context& ctx, const nlohmann::json& args) const;
  ToolResult handleIndexStatus(const core::Context& ctx, const nlohmann::json& args) const;

  // Construction from the configuration for this project, no ping, errors
  // worded for the MCP caller.
  core::Result<std::unique_ptr<embedder::Embedder>> createEmbedder(const config::Config& cfg) const;
  core::Result<std::unique_ptr<store::VectorStore>> createStore(const core::Context& ctx,
                                                                const config::Config& cfg) const;

 private:
  void registerTools();
  ToolResult handleCallersOrCallees(const core::Context& ctx, const nlohmann::json& args, bool callers) const;
  // The vector store for one call: the kept local index, or a network
  // store built for the call (closed when the last holder lets go).
  core::Result<std::shared_ptr<store::VectorStore>> openStore(const core::Context& ctx,
                                                              const config::Config& cfg) const;
  // The loaded symbol index, its load error worded for agents.
  core::Result<std::shared_ptr<trace::GOBSymbolStore>> openSymbols(const core::Context& ctx) const;

  ProtocolServer mcp_server_;
  std::string project_root_;
  mutable IndexCache<store::VectorStore> vectors_;
  mutable IndexCache<trace::GOBSymbolStore> symbols_;
};

// A server for the project at `project_root` with its five tools
// registered. Does not fail.
core::Result<std::unique_ptr<Server>> NewServer(const std::string& project_root);

// Argument reading shared by the handlers. A string argument is present
// only as a JSON string (the empty string included). A number argument is
// read as an integer: a JSON number truncated toward zero (saturating at
// the 64-bit limits), a JSON string holding a decimal integer parsed;
// anything else gives `fallback`.
bool readStringArg(const nlohmann::json& args, const char* key, std::string* out);
int64_t readIntArg(const nlohmann::json& args, const char* key, int64_t fallback);

}  // namespace quorix::mcp
