// Feeds arbitrary bytes to the MCP server as one line of input. Whatever
// arrives (broken JSON, deep nesting, odd ids, batches), the server answers
// with one JSON value or nothing, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/protocol.h"

namespace {

using quorix::mcp::ProtocolServer;
using quorix::mcp::ToolResult;

ProtocolServer& Server() {
  static ProtocolServer* server = [] {
    auto* s = new ProtocolServer({"fuzz", "0"});
    s->AddTool({"echo",
                "Echoes its arguments.",
                {{"text", "string", "text", true}},
                [](const quorix::core::Context&, const nlohmann::json& args) {
                  return ToolResult::Text(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                }});
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = Server().HandleLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!out.empty() && nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false).is_discarded()) __builtin_trap();
  return 0;
}
