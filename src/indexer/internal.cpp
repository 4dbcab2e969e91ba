/*
 * Walks a directory tree, reads single files under a size limit, and hashes bytes into hex text.
 * WalkTree cleans up the root path and hands it to WalkDir, which lists one directory, sorts it,
 * calls the visitor for each entry and recurses where the visitor agrees. ReadRegularFile does its
 * checks on the descriptor it has opened, so type, size, times and content belong to the same
 * file. The functions share no state; problems during a walk are passed over, while failures to
 * open, stat or read a file are returned as errors.
 */
#include "indexer/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quorix::indexer::internal {

namespace {

EntryType TypeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

struct Listed {
  std::string name;
  unsigned char d_type;
};

// Lists one directory completely and closes it before the caller recurses,
// so deep trees never hold more than one directory handle open.
bool ListDirectory(const std::string& dir, std::vector<Listed>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    out->push_back({std::string(name), ent->d_type});
  }
  // A listing cut short by an error still yields what was read; the walk
  // passes over problems instead of failing.
  ::closedir(d);
  // readdir gives names in whatever order the file system keeps them; sorting makes the walk order
  // repeatable.
  std::sort(out->begin(), out->end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return true;
}

void WalkDir(const std::string& full_dir, const std::string& rel_dir,
             const std::function<bool(const WalkEntry&)>& visit) {
  std::vector<Listed> entries;
  if (!ListDirectory(full_dir, &entries)) return;
  for (Listed& l : entries) {
    WalkEntry e;
    e.rel = rel_dir.empty() ? l.name : rel_dir + "/" + l.name;
    e.full = full_dir == "/" ? "/" + l.name : full_dir + "/" + l.name;
    // Moved only now, because rel and full above are built from l.name.
    e.name = std::move(l.name);
    switch (l.d_type) {
      case DT_DIR: e.type = EntryType::kDirectory; break;
      case DT_REG: e.type = EntryType::kRegular; break;
      case DT_LNK: e.type = EntryType::kSymlink; break;
      // Some file systems do not fill in d_type. lstat rather than stat, so that a link is still
      // reported as a link and not entered.
      case DT_UNKNOWN: {
        struct stat st;
        if (::lstat(e.full.c_str(), &st) != 0) continue;  // vanished or unexaminable
        e.type = TypeFromMode(st.st_mode);
        break;
      }
      default: e.type = EntryType::kOther; break;
    }
    bool enter = visit(e);
    if (enter && e.type == EntryType::kDirectory) WalkDir(e.full, e.rel, visit);
  }
}

}  // namespace

void WalkTree(const std::string& root, const std::function<bool(const WalkEntry&)>& visit) {
  std::string_view base = root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  WalkDir(base.empty() ? std::string(".") : std::string(base), "", visit);
}

core::Result<FileRead> ReadRegularFile(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return core::Error::FromErrno(errno, "open", path);
  FileRead out;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::Error::FromErrno(err, "stat", path);
  }
  // Opening a directory read-only succeeds, so the error is made here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return core::Error::FromErrno(EISDIR, "read", path);
  }
  out.mod_time = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.change_time = static_cast<int64_t>(st.st_ctim.tv_sec);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.not_regular = true;
    return out;
  }
  if (st.st_size > limit) {
    ::close(fd);
    out.too_large = true;
    return out;
  }
  // One byte above the limit tells a file that just fits from one that is too large. With limit
  // 100 and a 100-byte file the buffer is 101 bytes: one read fills 100, the next returns 0 and
  // ends the loop. If the file has grown, got reaches 101 and it counts as too large.
  const size_t cap = static_cast<size_t>(limit) + 1;
  out.content.resize(std::min(cap, static_cast<size_t>(st.st_size) + 1));
  size_t got = 0;
  while (true) {
    if (got == out.content.size()) {
      if (got >= cap) break;
      // Reached when the file holds more than fstat reported. From a reported size of 0 the buffer
      // goes 1, 4096, 8192 and so on, up to cap.
      out.content.resize(std::min(cap, std::max<size_t>(got * 2, 4096)));
    }
    ssize_t n = ::read(fd, out.content.data() + got, out.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Error::FromErrno(err, "read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > static_cast<size_t>(limit)) {
    out.too_large = true;
    out.content.clear();
    return out;
  }
  out.content.resize(got);
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; the digest then stays zero,
  // which is still a stable value for change detection.
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string HexPrefix(const Sha256Digest& digest, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  n = std::min(n, digest.size());
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    // High four bits first: byte 0x3c becomes "3c".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace quorix::indexer::internal
