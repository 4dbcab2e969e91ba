#include "cli/commands.h"
#include "config/config.h"
#include "mcp/server.h"

namespace quorix::cli {

core::Error runMCPServe(const Args&) {
  auto root = config::FindProjectRoot();
  if (!root.ok()) return core::Wrap("failed to find project root", root.error());
  auto server = mcp::NewServer(*root);
  if (!server.ok()) return core::Wrap("failed to create MCP server", server.error());
  // Serve's error is already worded for the command line.
  return (*server)->Serve();
}

}  // namespace quorix::cli
