#include "cli/commands.h"
namespace quorix::cli {
core::Error runInit(const Args&) { return NotAvailableYet("init"); }
}  // namespace quorix::cli
