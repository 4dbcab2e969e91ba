#include "cli/commands.h"

namespace quorix::cli {

core::Error runSearch(const Args&) { return NotAvailableYet("search"); }

}  // namespace quorix::cli
