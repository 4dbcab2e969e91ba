#include "cli/commands.h"

namespace quorix::cli {

core::Error runUpdate(const Args&) { return NotAvailableYet("update"); }

}  // namespace quorix::cli
