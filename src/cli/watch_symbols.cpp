#include "cli/watch_symbols.h"

#include <sys/stat.h>

#include "config/config.h"
#include "core/fs.h"
#include "store/gob_encoding.h"

namespace quorix::cli {

namespace {

namespace gob = store::gob;

const gob::TypeRef<SymbolSums>& SymbolSumsType() {
  static const gob::TypeRef<SymbolSums> type = gob::RecordBuilder<SymbolSums>("symbolSums")
                                                   .Field("SymbolsUpdatedAt", &SymbolSums::symbols_updated_at)
                                                   .Field("Version", &SymbolSums::version)
                                                   .Field("Sums", &SymbolSums::sums)
                                                   .Build();
  return type;
}

}  // namespace

std::string SymbolSumsPath(const std::string& project_root) {
  return core::JoinPath(config::GetConfigDir(project_root), kSymbolSumsFileName);
}

std::unordered_map<std::string, std::string> LoadTrustedSymbolSums(const std::string& path,
                                                                   const core::Time& updated_at,
                                                                   const std::string& version) {
  if (updated_at.IsZero()) return {};
  // Only a regular file is read: a FIFO put in its place must not stall the
  // start.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto bytes = core::ReadFile(path);
  if (!bytes.ok()) return {};
  SymbolSums record;
  if (!gob::DecodeBytes(SymbolSumsType(), *bytes, &record).ok()) return {};
  if (record.version != version || record.symbols_updated_at.UnixNano() != updated_at.UnixNano()) return {};
  return std::move(record.sums);
}

core::Error SaveSymbolSums(const std::string& path, const SymbolSums& record) {
  auto bytes = gob::EncodeToString(SymbolSumsType(), record);
  if (!bytes.ok()) return bytes.error();
  return core::WriteFileAtomic(path, *bytes, 0666, /*apply_umask=*/true);
}

}  // namespace quorix::cli
