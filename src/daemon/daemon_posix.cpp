// File locks and process control on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/strings.h"
#include "daemon/daemon.h"
#include "daemon/platform.h"

namespace quorix::daemon {

namespace internal {

core::Error lockFile(int fd, bool* held_elsewhere) {
  *held_elsewhere = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return core::Error();
    if (errno == EINTR) continue;
    *held_elsewhere = errno == EWOULDBLOCK;
    return core::Wrap("failed to acquire lock", core::Error::New(core::ErrnoText(errno)));
  }
}

core::Result<LockProbe> probeLock(const std::string& lock_path, const std::function<void()>& on_free) {
  LockProbe probe;
  int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return probe;
    return core::Wrap("failed to open lock file", core::Error::FromErrno(errno, "open", lock_path));
  }
  // A shared lock is granted exactly when no exclusive holder exists. It is
  // only ever held for the moment of this probe.
  int rc;
  do {
    rc = flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    probe.state = LockState::kFree;
    if (on_free) on_free();
  } else if (errno == EWOULDBLOCK) {
    probe.state = LockState::kHeld;
    probe.holder_pid = lockHolderPid(fd);
  } else {
    int err = errno;
    close(fd);
    return core::Wrap("failed to probe lock file", core::Error::FromErrno(err, "flock", lock_path));
  }
  close(fd);
  return probe;
}

core::Result<int> spawnDetached(const std::string& exe, const std::vector<std::string>& argv,
                                const std::vector<std::string>& envp, int out_fd) {
  // Keep the log descriptor clear of 0-2 so the redirections below cannot
  // clobber it.
  int log_fd = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  if (log_fd < 0) return core::Error::FromErrno(errno, "dup", "log file");

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Nothing else the caller has open (pipes of a shell's command
  // substitution, sockets, locks) may be kept alive by the watcher.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : envp) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(log_fd);
  if (rc != 0) return core::Error::FromErrno(rc, "start", exe);
  return static_cast<int>(pid);
}

}  // namespace internal

core::Error StopProcess(int pid) {
  if (pid <= 0) return core::Error::Format("invalid PID: %d", pid);
  if (kill(pid, SIGINT) != 0) {
    return core::Wrap("failed to send interrupt signal", core::Error::New(core::ErrnoText(errno)));
  }
  return core::Error();
}

bool IsProcessRunning(int pid) {
  if (pid <= 0) return false;
  int status;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return false;  // our child, exited just now: reaped
  if (r == 0) return true;     // our child, still running
  return kill(pid, 0) == 0;
}

}  // namespace quorix::daemon
