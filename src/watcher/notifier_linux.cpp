// The change notifier on Linux: inotify, one watch per directory.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "watcher/notifier.h"

namespace quorix::watcher::internal {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & IN_DELETE) ops |= kOpRemove;
  if (mask & IN_MOVED_FROM) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

struct Notifier::Impl {
  int fd = -1;       // the inotify instance
  int wake_fd = -1;  // an eventfd written by Wake
  std::atomic<bool> woken{false};
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory
  std::unordered_map<std::string, int> wds;   // directory -> watch descriptor

  void Forget(int wd) {
    auto it = dirs.find(wd);
    if (it == dirs.end()) return;
    auto w = wds.find(it->second);
    if (w != wds.end() && w->second == wd) wds.erase(w);
    dirs.erase(it);
  }

  // A directory moved away keeps its watches (and those below it), which
  // would go on reporting under the old names, wherever it went. Drop them;
  // when it moved within the tree, the create event for its new name
  // registers it again.
  void UnwatchTree(const std::string& dir) {
    std::vector<int> gone;
    for (const auto& [path, wd] : wds) {
      if (path == dir || IsBelow(path, dir)) gone.push_back(wd);
    }
    for (int wd : gone) {
      inotify_rm_watch(fd, wd);  // failure means the watch is already gone
      Forget(wd);
    }
  }
};

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Notifier::~Notifier() { Close(); }

core::Result<std::unique_ptr<Notifier>> Notifier::Create() {
  auto impl = std::make_unique<Impl>();
  impl->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return core::Error::FromErrno(errno, "inotify_init1", "");
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    int err = errno;
    close(impl->fd);
    return core::Error::FromErrno(err, "eventfd", "");
  }
  return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

core::Error Notifier::Add(const std::string& dir) {
  if (impl_->fd < 0) return core::Error::New("notifier is closed");
  int wd = inotify_add_watch(impl_->fd, dir.c_str(), kWatchMask);
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC) {
      return core::Error::New("no space left on device (the inotify watch limit, fs.inotify.max_user_watches, is reached)");
    }
    return core::Error::New(core::ErrnoText(err), core::KindFromErrno(err));
  }
  // The same directory under a new name (it was moved) keeps its descriptor.
  auto old = impl_->dirs.find(wd);
  if (old != impl_->dirs.end() && old->second != dir) impl_->Forget(wd);
  impl_->dirs[wd] = dir;
  impl_->wds[dir] = wd;
  return core::Error();
}

bool Notifier::Read(int timeout_ms, std::vector<RawEvent>* events, std::vector<core::Error>* errors) {
  if (impl_->woken.load() || impl_->fd < 0) return false;
  struct pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
  int n = poll(fds, 2, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return true;
    errors->push_back(core::Error::FromErrno(errno, "poll", "inotify"));
    return true;
  }
  if (impl_->woken.load() || (fds[1].revents & POLLIN)) return false;
  if (!(fds[0].revents & POLLIN)) return true;

  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t len = read(impl_->fd, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) errors->push_back(core::Error::FromErrno(errno, "read", "inotify"));
      break;
    }
    if (len == 0) break;
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        events->push_back(RawEvent{"", kOpLost});
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        impl_->Forget(ev->wd);
        continue;
      }
      auto dir = impl_->dirs.find(ev->wd);
      if (dir == impl_->dirs.end()) continue;  // a watch dropped above; its queued events are stale
      std::string path = dir->second;
      if (ev->len > 0 && ev->name[0] != '\0') {
        if (path != "/") path.push_back('/');
        path.append(ev->name);
      }
      uint32_t ops = OpsOf(ev->mask);
      if ((ev->mask & IN_MOVED_FROM) && (ev->mask & IN_ISDIR)) {
        impl_->UnwatchTree(path);
        ops |= kOpLost;
      }
      if (ops != 0) events->push_back(RawEvent{std::move(path), ops});
    }
  }
  return true;
}

void Notifier::Wake() {
  impl_->woken.store(true);
  if (impl_->wake_fd >= 0) {
    uint64_t one = 1;
    // A full counter still leaves the descriptor readable; nothing to do.
    [[maybe_unused]] ssize_t n = write(impl_->wake_fd, &one, sizeof one);
  }
}

core::Error Notifier::Close() {
  core::Error result;
  if (impl_->fd >= 0) {
    if (close(impl_->fd) != 0) result = core::Error::FromErrno(errno, "close", "inotify");
    impl_->fd = -1;
  }
  if (impl_->wake_fd >= 0) {
    close(impl_->wake_fd);
    impl_->wake_fd = -1;
  }
  impl_->dirs.clear();
  impl_->wds.clear();
  return result;
}

}  // namespace quorix::watcher::internal
