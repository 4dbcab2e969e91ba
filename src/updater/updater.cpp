/*
 * Looks up the latest release and replaces the installed program file with the build for the
 * configured platform. Update drives the chain: release JSON, choice of assets, download into a
 * temporary directory, checksum comparison, extraction, then a rename over the installed file.
 * Each step runs only if the one before succeeded, and the installed file is not touched until the
 * last. CheckForUpdate needs only the release JSON. The methods share the version and settings
 * given to the constructor and do not change them.
 */
#include "updater/updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/strings.h"
#include "updater/archive.h"
#include "updater/http.h"

#ifndef QUORIX_UPDATE_URL_DEFAULT
#define QUORIX_UPDATE_URL_DEFAULT "https://api.github.com/repos/quorix-dev/quorix/releases/latest"
#endif
#ifndef QUORIX_REPO_URL_DEFAULT
#define QUORIX_REPO_URL_DEFAULT "https://github.com/quorix-dev/quorix"
#endif

namespace quorix::updater {

namespace {

// A variable that is set but empty counts as unset, so it cannot blank out a default.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// Removes one leading v, so the tag "v1.4.0" and the version "1.4.0" compare equal and asset names
// carry the bare number.
std::string stripV(const std::string& s) { return core::HasPrefix(s, "v") ? s.substr(1) : s; }

// Go-style decoding of one field: absent or null leaves the default, a value
// of the wrong type is an error.
template <typename T>
core::Error decodeField(const nlohmann::json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Error();
  bool fits = false;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else {
    // A number written with a fraction, such as 12.0, is not an integer to the JSON library and is
    // refused.
    fits = it->is_number_integer();
  }
  if (!fits) return core::Error::Format("field %s: unexpected %s value", key, it->type_name());
  *out = it->get<T>();
  return core::Error();
}

core::Result<ReleaseInfo> decodeRelease(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return core::Error::New("invalid JSON");
  if (!doc.is_object()) return core::Error::Format("expected an object, got %s", doc.type_name());
  ReleaseInfo r;
  // The braces decode all five fields before the loop starts; the loop then returns the first
  // error in this order.
  for (core::Error err : {decodeField(doc, "tag_name", &r.tag_name), decodeField(doc, "name", &r.name),
                          decodeField(doc, "draft", &r.draft), decodeField(doc, "prerelease", &r.prerelease),
                          decodeField(doc, "published_at", &r.published_at)}) {
    if (!err.ok()) return err;
  }
  auto assets = doc.find("assets");
  // A release without assets still decodes: CheckForUpdate needs only the tag and date, and Update
  // reports the missing asset itself.
  if (assets == doc.end() || assets->is_null()) return r;
  if (!assets->is_array()) return core::Error::Format("field assets: unexpected %s value", assets->type_name());
  for (const nlohmann::json& a : *assets) {
    if (!a.is_object()) return core::Error::Format("assets: expected an object, got %s", a.type_name());
    Asset asset;
    for (core::Error err : {decodeField(a, "name", &asset.name),
                            decodeField(a, "browser_download_url", &asset.browser_download_url),
                            decodeField(a, "size", &asset.size)}) {
      if (!err.ok()) return core::Wrap("assets", err);
    }
    r.assets.push_back(std::move(asset));
  }
  return r;
}

// Copies from the current position to the end of the file. It closes neither descriptor; that
// stays with the caller, on failure too.
core::Error copyFd(int from, const std::string& from_path, int to, const std::string& to_path) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::FromErrno(errno, "read", from_path);
    }
    if (n == 0) return core::Error();
    core::Error err = core::WriteAll(to, std::string_view(buf, static_cast<size_t>(n)), to_path);
    if (!err.ok()) return err;
  }
}

// Removes the half-written executables an update killed before its rename
// left in `dir` (files whose name starts with `prefix`).
void removeLeftovers(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // the write that follows reports the real problem
  while (struct dirent* ent = ::readdir(d)) {
    if (core::HasPrefix(ent->d_name, prefix)) ::unlinkat(::dirfd(d), ent->d_name, 0);
  }
  ::closedir(d);
}

// A temporary directory removed, with its content, when the guard goes.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  ~TempDirGuard() {
    std::error_code ec;
    // The error_code form does not throw on file system errors; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ec);  // best effort: it lives in the temporary area
  }
  // A copy would remove the directory while the first guard's scope still uses it.
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string path_;
};

core::Result<std::string> makeTempDir() {
  std::string base = envOr("TMPDIR", "/tmp");
  std::string tmpl = core::JoinPath(base, "quorix-update-XXXXXX");
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer with a
  // terminating zero. The directory it makes is open to its owner only.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return core::Error::FromErrno(errno, "mkdirtemp", tmpl);
  return std::string(buf.data());
}

}  // namespace

std::string CurrentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string CurrentArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

// Only windows/amd64 gets a zip; windows/arm64 gets .tar.gz like the rest.
std::string ArchiveExtension(const std::string& os, const std::string& arch) {
  return os == "windows" && arch == "amd64" ? ".zip" : ".tar.gz";
}

std::string AssetName(const std::string& version, const std::string& os, const std::string& arch) {
  return "quorix_" + version + "_" + os + "_" + arch + ArchiveExtension(os, arch);
}

Settings DefaultSettings() {
  Settings s;
  s.release_url = envOr("QUORIX_UPDATE_URL", QUORIX_UPDATE_URL_DEFAULT);
  s.repository_url = envOr("QUORIX_REPO_URL", QUORIX_REPO_URL_DEFAULT);
  s.os = CurrentOS();
  s.arch = CurrentArch();
  return s;
}

Updater::Updater(std::string current_version, Settings settings)
    : current_version_(std::move(current_version)), settings_(std::move(settings)) {}

Updater NewUpdater(const std::string& current_version) { return Updater(current_version, DefaultSettings()); }

core::Result<ReleaseInfo> Updater::fetchLatestRelease(const core::Context& ctx) const {
  if (core::Error err = checkURL(settings_.release_url); !err.ok()) return core::Wrap("failed to create request", err);
  std::string body;
  core::Result<long> status =
      httpGet(ctx, settings_.release_url, {"Accept: application/vnd.github.v3+json", "User-Agent: quorix-updater"},
              settings_.timeout, [&](long, std::string_view data) {
                // Checked before appending, so body never grows past the limit. The status is not
                // looked at yet, so the text of an error response counts against the limit too.
                if (static_cast<int64_t>(body.size() + data.size()) > settings_.max_release_info_bytes) {
                  return core::Error::Format("release information is larger than %lld bytes",
                                             static_cast<long long>(settings_.max_release_info_bytes));
                }
                body.append(data);
                return core::Error();
              });
  if (!status.ok()) return core::Wrap("failed to fetch release info", status.error());
  // httpGet succeeds for any HTTP status, so error responses are sorted out here, before their
  // body could be taken for release JSON.
  switch (*status) {
    case 200:
      break;
    case 403:
      return core::Error::New("GitHub API rate limit exceeded, try again later");
    case 404:
      return core::Error::New("no releases found for this repository");
    default:
      return core::Error::Format("GitHub API returned status %ld", *status);
  }
  core::Result<ReleaseInfo> release = decodeRelease(body);
  if (!release.ok()) return core::Wrap("failed to decode release info", release.error());
  return release;
}

core::Result<CheckResult> Updater::CheckForUpdate(const core::Context& ctx) const {
  core::Result<ReleaseInfo> release = fetchLatestRelease(ctx);
  if (!release.ok()) return release.error();
  std::string latest = stripV(release->tag_name);
  // Both sides lose their v before the comparison, so a program built as 1.4.0 is up to date for
  // the tag v1.4.0. The result keeps both spellings as they were given.
  std::string current = stripV(current_version_);
  CheckResult r;
  r.current_version = current_version_;
  r.latest_version = release->tag_name;
  // Plain inequality on purpose: a build newer than the release, or one
  // spelled differently, is offered the published release too.
  r.update_available = latest != current && current != "dev";
  r.release_url = settings_.repository_url + "/releases/tag/" + release->tag_name;
  r.published_at = release->published_at;
  return r;
}

// A member stays empty when its asset is missing, which Update tests before it downloads. The loop
// does not stop at a match, so the last of two equal names wins.
Updater::FoundAssets Updater::findAssets(const ReleaseInfo& release) const {
  std::string expected = AssetName(stripV(release.tag_name), settings_.os, settings_.arch);
  FoundAssets found;
  for (const Asset& a : release.assets) {
    if (a.name == expected) found.archive = a;
    if (a.name == "checksums.txt") found.checksums = a;
  }
  return found;
}

// Opens the target only when the first piece of a 200 response arrives, so an error response
// leaves no file. A transfer that breaks off leaves a partial file, which goes with Update's
// temporary directory.
core::Error Updater::downloadFile(const core::Context& ctx, const std::string& url, const std::string& target,
                                  int64_t total, const ProgressFn& progress) const {
  if (core::Error err = checkURL(url); !err.ok()) return core::Wrap("failed to create request", err);
  int fd = -1;
  int64_t downloaded = 0;
  auto open_target = [&]() -> core::Error {
    // Runs for each piece, but only the first call opens; opening again with O_TRUNC would wipe
    // what was already written.
    if (fd >= 0) return core::Error();
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return core::Error::FromErrno(errno, "open", target);
    return core::Error();
  };
  core::Result<long> status =
      httpGet(ctx, url, {}, settings_.timeout, [&](long code, std::string_view data) -> core::Error {
        if (code != 200) return core::Error::Format("download failed with status %ld", code);
        // The limit applies to the bytes received. The size stated by the release, total, is only
        // passed on to progress.
        if (downloaded + static_cast<int64_t>(data.size()) > settings_.max_download_bytes) {
          return core::Error::Format("download is larger than %lld bytes",
                                     static_cast<long long>(settings_.max_download_bytes));
        }
        core::Error err = open_target();
        if (!err.ok()) return err;
        err = core::WriteAll(fd, data, target);
        if (!err.ok()) return err;
        downloaded += static_cast<int64_t>(data.size());
        if (progress) progress(downloaded, total);
        return core::Error();
      });
  core::Error err = status.ok() ? core::Error() : status.error();
  // An error response without a body may never reach the callback, so the status is tested again.
  if (err.ok() && *status != 200) err = core::Error::Format("download failed with status %ld", *status);
  if (err.ok()) err = open_target();  // an empty body still leaves an empty file
  if (fd >= 0) ::close(fd);          // closing errors are ignored; the checksum catches a short file
  return err;
}

// Finds the asset's line in the list, hashes the archive and compares the two as text.
// sha256FileHex gives lower-case digits, so the listed sum must be lower case as well.
core::Error Updater::verifyChecksum(const std::string& archive_path, const std::string& checksums_path,
                                    const std::string& asset_name) {
  core::Result<std::string> list = core::ReadFile(checksums_path);
  if (!list.ok()) return list.error();
  std::string expected;
  bool found = false;
  for (const std::string& line : core::Split(*list, "\n")) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
      // A carriage return is white space too, so lists with CRLF line ends split the same way.
      // After trailing blanks j equals i, and no empty field is added.
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Exactly two fields count, sum then name: "ab12  quorix_1.4.0_linux_amd64.tar.gz" matches
    // that asset, while a line with a third word is skipped. The first matching line decides.
    if (fields.size() == 2 && fields[1] == asset_name) {
      expected = fields[0];
      found = true;
      break;
    }
  }
  if (!found) return core::Error::Format("checksum for %s not found in checksums.txt", asset_name.c_str());
  core::Result<std::string> actual = sha256FileHex(archive_path);
  if (!actual.ok()) return actual.error();
  if (*actual != expected) {
    return core::Error::Format("checksum mismatch: expected %s, got %s", expected.c_str(), actual->c_str());
  }
  return core::Error();
}

// Finds out by creating a file, because mode bits alone miss read-only mounts. The right that
// matters is on the directory, not on the executable, since the install creates and renames
// entries there.
core::Error Updater::checkWritePermission(const std::string& executable_path) {
  std::string dir = core::DirName(executable_path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return core::Wrap("cannot access directory " + dir, core::Error::FromErrno(errno, "stat", dir));
  }
  if (!S_ISDIR(st.st_mode)) return core::Error::Format("%s is not a directory", dir.c_str());
  std::string probe = core::JoinPath(dir, ".quorix-update-test");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    core::Error err = core::Error::FromErrno(errno, "open", probe);
    return core::Error::New("no write permission in " + dir + ": " + err.message() +
                                "\nTry running with elevated privileges (sudo)",
                            err.kind());
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return core::Error();
}

// Called by replaceBinary on every platform. It works in three stages: a finished copy beside the
// program, a backup under a second name, and a rename over the installed path. Any failure after
// the copy has been created removes that copy again.
core::Error Updater::replaceWindowsBinary(const std::string& current, const std::string& new_binary) {
  // The new executable is written whole beside the current one and then
  // renamed over it, so the installed path holds the old build or the new
  // one at every moment, even if the process is killed half-way.
  int in = ::open(new_binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Wrap("failed to open new binary", core::Error::FromErrno(errno, "open", new_binary));
  const std::string dir = core::DirName(current);
  const std::string prefix = "." + core::BaseName(current) + ".new-";
  // Must come before the new file is created, whose name has the same prefix and would be deleted
  // with the rest. For /opt/quorix/quorix the prefix is ".quorix.new-".
  removeLeftovers(dir, prefix);
  // Created in the program's own directory, since rename works only within one file system and the
  // temporary directory may be on another.
  core::Result<std::pair<int, std::string>> tmp = core::CreateUniqueFile(dir, prefix, 0755);
  if (!tmp.ok()) {
    ::close(in);
    return core::Wrap("failed to create new binary", tmp.error());
  }
  auto [out, tmp_path] = *tmp;
  core::Error err = copyFd(in, new_binary, out, tmp_path);
  // The data must reach the disk before the rename does, or a power loss could leave the installed
  // name on an incomplete file.
  if (err.ok() && ::fsync(out) != 0) err = core::Error::FromErrno(errno, "sync", tmp_path);
  // Must be closed before the rename, as Linux refuses to execute a file that is still open for
  // writing.
  if (::close(out) != 0 && err.ok()) err = core::Error::FromErrno(errno, "close", tmp_path);
  ::close(in);
  if (!err.ok()) {
    ::unlink(tmp_path.c_str());
    return core::Wrap("failed to copy new binary", err);
  }

  // The backup is a second name for the current file, so the installed
  // path never goes missing; a file system without hard links gets the
  // old rename, which leaves the path empty for an instant.
  std::string backup = current + ".old";
  ::unlink(backup.c_str());  // left by the previous update, if any; absence is fine
  // Records how the backup was made, because only a rename has to be undone if the last step
  // fails.
  bool moved = false;
  if (::link(current.c_str(), backup.c_str()) != 0) {
    // Kept before rename and unlink can change errno; the message gives the reason the link
    // failed, even when the rename failed as well.
    const int e = errno;
    moved = e != ENOENT && ::rename(current.c_str(), backup.c_str()) == 0;
    if (!moved) {
      ::unlink(tmp_path.c_str());
      return core::Wrap("failed to backup current binary", core::Error::FromErrno(e, "link", current));
    }
  }
  if (::rename(tmp_path.c_str(), current.c_str()) != 0) {
    core::Error rename_err = core::Error::FromErrno(errno, "rename", tmp_path);
    ::unlink(tmp_path.c_str());
    // After a rename backup the installed path is empty, so the old file goes back. After a link
    // it never left, and there is nothing to undo.
    if (moved) ::rename(backup.c_str(), current.c_str());
    return core::Wrap("failed to create new binary", rename_err);
  }
  core::SyncDirectory(dir);
  // The backup stays: the running program may still be executing from it.
  return core::Error();
}

core::Result<std::string> Updater::executablePath() const {
  if (!settings_.executable_path.empty()) return settings_.executable_path;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::Error::FromErrno(errno, "readlink", "/proc/self/exe");
  // readlink writes no terminating zero, so the length it returned sets the end of the string.
  return std::string(buf, static_cast<size_t>(n));
}

core::Error Updater::replaceBinary(const std::string& new_binary) const {
  core::Result<std::string> exe = executablePath();
  if (!exe.ok()) return core::Wrap("failed to get executable path", exe.error());
  char resolved[PATH_MAX];
  // Symbolic links are followed first, so if /usr/local/bin/quorix is a link, the file behind it
  // is replaced and the link stays. Renaming over the unresolved path would put a plain file in
  // the link's place.
  if (::realpath(exe->c_str(), resolved) == nullptr) {
    return core::Wrap("failed to resolve executable path", core::Error::FromErrno(errno, "lstat", *exe));
  }
  core::Error err = checkWritePermission(resolved);
  if (!err.ok()) return err;
  return replaceWindowsBinary(resolved, new_binary);
}

// Does not compare versions: it installs the latest release even if that one is already running.
// The text put in front of each error names the step that failed.
core::Error Updater::Update(const core::Context& ctx, const ProgressFn& progress) const {
  core::Result<ReleaseInfo> release = fetchLatestRelease(ctx);
  if (!release.ok()) return core::Wrap("failed to fetch release info", release.error());
  FoundAssets assets = findAssets(*release);
  if (!assets.archive) {
    return core::Error::Format("no release asset found for %s/%s", settings_.os.c_str(), settings_.arch.c_str());
  }
  // Checked before anything is downloaded: an archive that cannot be
  // verified is never installed, so there is no point in fetching it.
  if (!assets.checksums) {
    return core::Wrap("checksum verification failed",
                      core::Error::New("release has no checksums.txt, refusing to install an unverified binary"));
  }

  core::Result<std::string> tmp = makeTempDir();
  if (!tmp.ok()) return core::Wrap("failed to create temp directory", tmp.error());
  // Declared as soon as the directory exists, so every later return, success included, removes the
  // archive, the checksum list and the extracted binary.
  TempDirGuard guard(*tmp);

  // The asset name contains the release tag, so only its last path element is used and slashes in
  // it add no directories.
  std::string archive_path = core::JoinPath(*tmp, core::BaseName(assets.archive->name));
  core::Error err = downloadFile(ctx, assets.archive->browser_download_url, archive_path, assets.archive->size, progress);
  if (!err.ok()) return core::Wrap("failed to download release", err);

  std::string checksums_path = core::JoinPath(*tmp, core::BaseName(assets.checksums->name));
  // Gets no progress function: each download counts from zero, so reports from this one would make
  // the caller's figure jump back.
  err = downloadFile(ctx, assets.checksums->browser_download_url, checksums_path, assets.checksums->size, nullptr);
  if (!err.ok()) return core::Wrap("failed to download checksums", err);
  // Must come before extraction, so that an archive with a different sum is never unpacked. The
  // lookup uses the full asset name, as the list is expected to give it.
  err = verifyChecksum(archive_path, checksums_path, assets.archive->name);
  if (!err.ok()) return core::Wrap("checksum verification failed", err);

  core::Result<std::string> binary = extractBinary(archive_path, *tmp);
  if (!binary.ok()) return core::Wrap("failed to extract binary", binary.error());
  // The extracted file is copied, not moved, so the guard can delete it afterwards without
  // touching the installed program.
  err = replaceBinary(*binary);
  if (!err.ok()) return core::Wrap("failed to replace binary", err);
  return core::Error();
}

}  // namespace quorix::updater
