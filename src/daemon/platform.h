// The operating-system layer of the daemon package: file locks, process
// control and the few facts only the platform knows. daemon_posix.cpp and
// daemon_linux.cpp implement it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorix::daemon::internal {

// An exclusive lock on the open file that fails at once instead of waiting
// ("failed to acquire lock: <cause>"). `held_elsewhere` is set when the
// failure is someone else's lock.
core::Error lockFile(int fd, bool* held_elsewhere);

enum class LockState {
  kMissing,  // there is no lock file
  kFree,     // nobody holds the lock
  kHeld,     // a live process holds it
};

struct LockProbe {
  LockState state = LockState::kMissing;
  int holder_pid = 0;  // kHeld: the holder as the kernel reports it, 0 if unknown
};

// Looks at the lock without creating the file and without keeping a lock.
// With `on_free`, that is run while the probe still holds a shared lock, so
// a registration cannot slip in between the verdict and the clean-up.
core::Result<LockProbe> probeLock(const std::string& lock_path, const std::function<void()>& on_free = nullptr);

// The pid of the process holding an exclusive whole-file lock on the open
// file, as the kernel lists it; 0 when it cannot be told.
int lockHolderPid(int fd);

// The absolute path of the running executable.
core::Result<std::string> executablePath();

// The default log directory below the given home directory (the platform's
// convention, with its environment overrides).
std::string defaultLogDir(const std::string& home);

// Starts `exe` with `argv` (argv[0] included) and `envp` in a session of its
// own, standard input from /dev/null, standard output and error onto
// `out_fd`, no other descriptors, default signal dispositions and an empty
// signal mask. Returns the pid.
core::Result<int> spawnDetached(const std::string& exe, const std::vector<std::string>& argv,
                                const std::vector<std::string>& envp, int out_fd);

}  // namespace quorix::daemon::internal
