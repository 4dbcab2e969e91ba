#include "cli/commands.h"

namespace quorix::cli {

core::Error runTraceCallers(const Args&) { return NotAvailableYet("trace callers"); }
core::Error runTraceCallees(const Args&) { return NotAvailableYet("trace callees"); }
core::Error runTraceGraph(const Args&) { return NotAvailableYet("trace graph"); }

}  // namespace quorix::cli
