#include "indexer/extensions.h"

#include "core/strings.h"

namespace quorix::indexer {

namespace {

// The one list of indexed extensions. Its invariants (count, lower case,
// leading dot, no duplicates) are checked by a test.
const char* const kSupportedExtensions[] = {
    ".go",   ".js",   ".ts",   ".jsx",  ".tsx",  ".py",   ".rb",    ".java", ".c",    ".cpp",
    ".cc",   ".h",    ".hpp",  ".cs",   ".php",  ".rs",   ".swift", ".kt",   ".scala", ".vue",
    ".svelte", ".html", ".css", ".scss", ".less", ".sql",  ".sh",    ".bash", ".zsh",  ".yaml",
    ".yml",  ".json", ".xml",  ".md",   ".txt",  ".toml", ".ini",   ".cfg",  ".conf", ".env",
    ".lua",  ".r",    ".dart", ".ex",   ".exs",  ".erl",  ".clj",   ".hs",   ".ml",   ".fs",
    ".elm",  ".nim",  ".zig",  ".proto", ".tf",  ".hcl",
};

}  // namespace

std::span<const char* const> supportedExtensionTable() { return kSupportedExtensions; }

const std::unordered_set<std::string>& supportedExtensions() {
  static const auto* set = new std::unordered_set<std::string>(std::begin(kSupportedExtensions),
                                                               std::end(kSupportedExtensions));
  return *set;
}

std::string fileExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

bool IsSupportedFile(std::string_view path) {
  std::string ext = fileExtension(path);
  if (ext.empty()) return false;
  return supportedExtensions().count(core::ToLowerASCII(ext)) > 0;
}

}  // namespace quorix::indexer
