// The facts only Linux knows: the executable's path, the holders of file
// locks, and where per-user state belongs.
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "daemon/platform.h"

namespace quorix::daemon::internal {

int lockHolderPid(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  // Lines read "1: FLOCK  ADVISORY  WRITE 4321 fe:00:10953074 0 EOF"; waiters
  // carry "->" after the number. Device numbers are hexadecimal.
  int holder = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16], mode[16], access[16];
    int pid;
    unsigned int maj, min;
    unsigned long ino;
    if (std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &maj, &min, &ino) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0) continue;
    if (ino != st.st_ino || maj != major(st.st_dev) || min != minor(st.st_dev)) continue;
    holder = pid > 0 ? pid : 0;
    break;
  }
  std::fclose(f);
  return holder;
}

core::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return core::Error::FromErrno(errno, "readlink", "/proc/self/exe");
  buf[n] = '\0';
  return std::string(buf);
}

std::string defaultLogDir(const std::string& home) {
  // The state directory of the XDG base directory conventions; a relative
  // value is invalid there and is ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return core::JoinPath(core::JoinPath(state, "quorix"), "logs");
  return core::JoinPath(home, ".local/state/quorix/logs");
}

}  // namespace quorix::daemon::internal
