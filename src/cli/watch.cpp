#include "cli/commands.h"

namespace quorix::cli {

core::Error runWatch(const Args&) { return NotAvailableYet("watch"); }

}  // namespace quorix::cli
