/*
 * Hashes files and unpacks the one program file an update needs from a zip or a gzip-compressed
 * tar. The two format functions differ only in the libarchive readers they enable; both hand the
 * reader to extract, which walks the entries, writes the first match under a byte limit and
 * removes its output on failure. Updater::extractBinary sits on top: it picks the format by file
 * suffix and has checkExecutable judge the result before the path goes back to the caller.
 */
#include "updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/fs.h"
#include "core/strings.h"
#include "updater/executable.h"
#include "updater/updater.h"

namespace quorix::updater {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// libarchive may have no message for a failure, and building a std::string from a null pointer is
// undefined, so a fixed text is used then.
core::Error archiveError(struct archive* a, const std::string& op, const std::string& path) {
  const char* text = archive_error_string(a);
  return core::Error::New(op + " " + path + ": " + (text != nullptr ? text : "unknown archive error"));
}

// The name may stand alone or in a folder: for "quorix", the entry "quorix_1.4.0/quorix" passes
// because the text after its last slash is equal, while "myquorix" has no slash and fails.
bool matches(const std::string& entry_name, const std::string& binary_name) {
  if (entry_name == binary_name) return true;
  size_t slash = entry_name.find_last_of('/');
  return slash != std::string::npos && entry_name.substr(slash + 1) == binary_name;
}

// Takes the reader by value, so every return frees it. Formats and filters must be enabled before
// the call, since the file is opened at once.
core::Result<std::string> extract(ArchivePtr a, const std::string& archive_path, const std::string& target_dir,
                                  const std::string& binary_name, int64_t max_bytes) {
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archiveError(a.get(), "open", archive_path);
  }
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse: ARCHIVE_WARN itself still yields a usable entry,
    // and only codes below it end the search.
    if (rc < ARCHIVE_WARN) return archiveError(a.get(), "read", archive_path);
    const char* name = archive_entry_pathname(entry);
    // Directories (a "quorix/" folder at the top of the release) and links
    // are not the executable even when their name matches.
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || !matches(name, binary_name)) continue;

    const core::Error too_large =
        core::Error::Format("%s in archive is larger than %lld bytes", binary_name.c_str(), static_cast<long long>(max_bytes));
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > max_bytes) return too_large;

    std::string out_path = core::JoinPath(target_dir, binary_name);
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return core::Error::FromErrno(errno, "open", out_path);
    char buf[1 << 16];
    core::Error err;
    int64_t written = 0;
    while (err.ok()) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        err = archiveError(a.get(), "read", archive_path);
        break;
      }
      // Headers can understate the size (zip's local headers may say
      // nothing at all), so the bytes themselves are counted too.
      if (n > max_bytes - written) {
        // Decided before the block is written: with a limit of 100000 and 65536 bytes written, a
        // block of 40000 exceeds the remaining 34464 and none of it reaches the file. Comparing
        // with the remainder also avoids an overflowing sum.
        err = too_large;
        break;
      }
      written += n;
      const char* p = buf;
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        // write may take fewer bytes than offered, so p and left advance by what it took. A
        // failure leaves err set, which ends the outer loop too.
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          err = core::Error::FromErrno(errno, "write", out_path);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // Some file systems report a failed write only at close, so its result counts, but it must not
    // hide an earlier error.
    if (::close(fd) != 0 && err.ok()) err = core::Error::FromErrno(errno, "close", out_path);
    if (!err.ok()) {
      ::unlink(out_path.c_str());  // best effort: the whole directory is removed after the update anyway
      return err;
    }
    return out_path;
  }
  return core::Error::Format("binary %s not found in archive", binary_name.c_str());
}

}  // namespace

core::Result<std::string> sha256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno(errno, "open", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return core::Error::New("failed to initialise SHA-256");
  }
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the value from read is kept first.
      int e = errno;
      ::close(fd);
      return core::Error::FromErrno(e, "read", path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xaf becomes "af", and the 32 bytes of a SHA-256 digest become 64
    // characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

core::Result<std::string> extractZip(const std::string& archive_path, const std::string& target_dir,
                                     const std::string& binary_name, int64_t max_bytes) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  return extract(std::move(a), archive_path, target_dir, binary_name, max_bytes);
}

core::Result<std::string> extractTarGz(const std::string& archive_path, const std::string& target_dir,
                                       const std::string& binary_name, int64_t max_bytes) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return extract(std::move(a), archive_path, target_dir, binary_name, max_bytes);
}

core::Result<std::string> Updater::extractBinary(const std::string& archive_path,
                                                 const std::string& target_dir) const {
  const int64_t limit = settings_.max_binary_bytes;
  // This suffix test must agree with ArchiveExtension, which gives the archives their endings.
  core::Result<std::string> binary = core::HasSuffix(archive_path, ".zip")
                                         ? extractZip(archive_path, target_dir, "quorix.exe", limit)
                                         : extractTarGz(archive_path, target_dir, "quorix", limit);
  if (!binary.ok()) return binary;
  // Whatever the checksum list vouches for, only an executable for this
  // platform may take the place of the running program.
  if (core::Error err = checkExecutable(*binary, settings_.os, settings_.arch); !err.ok()) return err;
  return binary;
}

}  // namespace quorix::updater
