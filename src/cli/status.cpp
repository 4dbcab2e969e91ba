#include "cli/commands.h"

namespace quorix::cli {

core::Error runStatus(const Args&) { return NotAvailableYet("status"); }

}  // namespace quorix::cli
