#include "store/gob_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "core/fs.h"

namespace quorix::store::gob {

core::Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  struct stat st;
  core::Result<int> fd = core::OpenForReading(path, &st);
  if (!fd.ok()) return fd.error();
  // A directory opens, and reading it reports the error as for any read
  // failure.
  uint64_t size = S_ISDIR(st.st_mode) ? UINT64_MAX : static_cast<uint64_t>(st.st_size);
  return std::unique_ptr<FileSource>(new FileSource(*fd, size, path));
}

FileSource::~FileSource() { ::close(fd_); }

// May return fewer bytes than asked for, and 0 at the end of the file; only an interrupted call is
// retried.
core::Result<size_t> FileSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return core::Error::FromErrno(errno, "read", path_);
  }
}

core::Result<std::unique_ptr<AtomicFileSink>> AtomicFileSink::Create(const std::string& path, mode_t mode) {
  // O_EXCL with a fresh name lets the kernel apply the umask to `mode`,
  // without touching the process-wide mask other threads rely on.
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  uint64_t salt = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  std::string dir = core::DirName(path);
  std::string base = core::BaseName(path);
  for (int attempt = 0;; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".tmp-%d-%llx", static_cast<int>(::getpid()),
             static_cast<unsigned long long>(salt + counter.fetch_add(1)));
    std::string tmp = core::JoinPath(dir, "." + base + suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::unique_ptr<AtomicFileSink>(new AtomicFileSink(fd, path, tmp));
    if (errno != EEXIST || attempt > 100) return core::Error::FromErrno(errno, "open", tmp);
  }
}

AtomicFileSink::~AtomicFileSink() {
  // A negative fd_ means Commit has already closed the file and renamed or removed it.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());  // best effort: the old file is still intact
  }
}

core::Error AtomicFileSink::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t got = ::write(fd_, data, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::Error::FromErrno(errno, "write", tmp_);
    }
    data += got;
    n -= static_cast<size_t>(got);
  }
  return core::Error();
}

core::Error AtomicFileSink::Commit() {
  core::Error err;
  if (::fsync(fd_) != 0) err = core::Error::FromErrno(errno, "sync", tmp_);
  if (::close(fd_) != 0 && err.ok()) err = core::Error::FromErrno(errno, "close", tmp_);
  fd_ = -1;
  if (err.ok() && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = core::Error::FromErrno(errno, "rename", path_);
  if (!err.ok()) {
    ::unlink(tmp_.c_str());  // best effort: the old file is still intact
    return err;
  }
  // Make the rename itself durable; a failure here still leaves a whole file.
  int dfd = ::open(core::DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return core::Error();
}

}  // namespace quorix::store::gob
