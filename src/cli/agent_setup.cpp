#include "cli/commands.h"

namespace quorix::cli {

core::Error runAgentSetup(const Args&) { return NotAvailableYet("agent-setup"); }

}  // namespace quorix::cli
