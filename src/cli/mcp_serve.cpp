#include "cli/commands.h"

namespace quorix::cli {

core::Error runMCPServe(const Args&) { return NotAvailableYet("mcp-serve"); }

}  // namespace quorix::cli
