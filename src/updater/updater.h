// Self-update: compares the running version with the latest published
// release and replaces the executable with the release's build for this
// platform. The archive is installed only after its SHA-256 matched the
// release's checksum list; a release without a list installs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorix::updater {

struct Asset {
  std::string name;
  std::string browser_download_url;
  int64_t size = 0;
};

// The latest-release object of the release feed; unknown keys are ignored.
struct ReleaseInfo {
  std::string tag_name;
  std::string name;
  bool draft = false;
  bool prerelease = false;
  std::string published_at;  // kept as the feed wrote it
  std::vector<Asset> assets;
};

struct CheckResult {
  std::string current_version;  // as held by the updater
  std::string latest_version;   // the tag as published
  bool update_available = false;
  std::string release_url;      // web page of the release
  std::string published_at;
};

// Called during the archive download with the bytes received so far and the
// size the feed announced (which may be 0, or smaller than the body).
using ProgressFn = std::function<void(int64_t downloaded, int64_t total)>;

// Where the updater looks and what it replaces. Everything but the two
// addresses exists so tests can aim the updater at a stand-in feed and a
// copy of an executable.
struct Settings {
  // Latest-release endpoint of the GitHub REST interface
  // (".../repos/<owner>/<repo>/releases/latest").
  std::string release_url;
  // Web address of the repository; release pages live under it.
  std::string repository_url;
  // Limit for one HTTP exchange: connection, headers and the whole body.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Platform identifiers used in asset names.
  std::string os;
  std::string arch;
  // The executable to replace; empty means the running one.
  std::string executable_path;
  // Largest executable extracted from an archive; far above any real
  // build, far below what fills a disk.
  int64_t max_binary_bytes = int64_t{512} << 20;
  // Largest release description read into memory (a real one is tens of
  // kilobytes) and largest file downloaded to disk (an archive or checksum
  // list), so a feed that never stops sending fills neither.
  int64_t max_release_info_bytes = int64_t{16} << 20;
  int64_t max_download_bytes = int64_t{1} << 30;
};

// Build-time defaults (QUORIX_UPDATE_URL_DEFAULT / QUORIX_REPO_URL_DEFAULT
// preprocessor definitions), overridden at run time by the environment
// variables QUORIX_UPDATE_URL and QUORIX_REPO_URL when they are set and
// non-empty; os and arch of the platform this was built for.
Settings DefaultSettings();

// Identifiers of the platform this binary was built for ("linux", "darwin",
// "windows"; "amd64", "arm64").
std::string CurrentOS();
std::string CurrentArch();
// ".zip" for windows/amd64, ".tar.gz" otherwise.
std::string ArchiveExtension(const std::string& os, const std::string& arch);
// "quorix_<version>_<os>_<arch><ext>"; `version` is the tag without its "v".
std::string AssetName(const std::string& version, const std::string& os, const std::string& arch);

// Made once per command; keeps no state between calls.
class Updater {
 public:
  Updater(std::string current_version, Settings settings);

  // Fetches the latest release and compares tags as plain text (one leading
  // "v" stripped on both sides); a "dev" build never sees an update.
  core::Result<CheckResult> CheckForUpdate(const core::Context& ctx) const;

  // Fetches the release again, downloads and verifies the archive in a
  // temporary directory (always removed), extracts the executable and swaps
  // it in. Any failure leaves the old executable at its path.
  core::Error Update(const core::Context& ctx, const ProgressFn& progress) const;

  // The steps of Update, in order; public so each can be exercised alone.
  core::Result<ReleaseInfo> fetchLatestRelease(const core::Context& ctx) const;
  struct FoundAssets {
    std::optional<Asset> archive;
    std::optional<Asset> checksums;
  };
  FoundAssets findAssets(const ReleaseInfo& release) const;
  core::Error downloadFile(const core::Context& ctx, const std::string& url, const std::string& target, int64_t total,
                           const ProgressFn& progress) const;
  static core::Error verifyChecksum(const std::string& archive_path, const std::string& checksums_path,
                                    const std::string& asset_name);
  // Returns the path of the extracted executable inside `target_dir`.
  core::Result<std::string> extractBinary(const std::string& archive_path, const std::string& target_dir) const;
  core::Error replaceBinary(const std::string& new_binary) const;
  static core::Error checkWritePermission(const std::string& executable_path);
  // Writes `new_binary` whole to a temporary file beside `current`, keeps
  // the current file as "<current>.old" and renames the new one over
  // `current`: the path always holds a whole executable. On failure the
  // installation is as it was.
  static core::Error replaceWindowsBinary(const std::string& current, const std::string& new_binary);

  // The executable Update would replace, before symbolic links are resolved.
  core::Result<std::string> executablePath() const;

  const Settings& settings() const { return settings_; }

 private:
  std::string current_version_;
  Settings settings_;
};

Updater NewUpdater(const std::string& current_version);

}  // namespace quorix::updater
