#include "cli/cli.h"

namespace quorix::cli {

namespace {
std::string g_version;
}

void SetVersion(const std::string& version) { g_version = version; }
const std::string& Version() { return g_version; }

core::Error Execute(const std::vector<std::string>& args) { return core::Error(); }

}  // namespace quorix::cli
