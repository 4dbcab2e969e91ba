#include "cli/cli.h"
#include "cli/commands.h"

namespace quorix::cli {

namespace {
std::string g_version;
}

void SetVersion(const std::string& version) { g_version = version; }
const std::string& Version() { return g_version; }

Flags& GetFlags() {
  static Flags flags;
  return flags;
}

core::Error NotAvailableYet(const std::string& command) {
  return core::Error::New("the " + command + " command is not available yet in this build");
}

core::Error Execute(const std::vector<std::string>& args) { return core::Error(); }

}  // namespace quorix::cli
