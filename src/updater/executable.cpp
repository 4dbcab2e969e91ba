#include "updater/executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/fs.h"

namespace quorix::updater {

namespace {

// Little-endian fields: every format and machine checked here stores its
// headers that way.
uint32_t le(std::string_view b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = width; i > 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i - 1]);
  return v;
}

bool isELF(std::string_view b, const std::string& arch) {
  // e_machine values of the ELF machine table.
  const uint32_t machine = arch == "amd64" ? 62 : arch == "arm64" ? 183 : 0;
  const size_t kHeaderSize = 64;  // ELF64 file header
  if (machine == 0 || b.size() < kHeaderSize || b.substr(0, 4) != "\x7f" "ELF") return false;
  const bool elf64_lsb = b[4] == 2 && b[5] == 1;
  const uint32_t type = le(b, 16, 2);  // ET_EXEC or ET_DYN (position-independent executables)
  return elf64_lsb && (type == 2 || type == 3) && le(b, 18, 2) == machine;
}

bool isMachO(std::string_view b, const std::string& arch) {
  const uint32_t cpu = arch == "amd64" ? 0x01000007 : arch == "arm64" ? 0x0100000c : 0;
  const size_t kHeaderSize = 32;  // mach_header_64
  if (cpu == 0 || b.size() < kHeaderSize) return false;
  return le(b, 0, 4) == 0xfeedfacf && le(b, 4, 4) == cpu && le(b, 12, 4) == 2;  // MH_EXECUTE
}

bool isPE(std::string_view b, const std::string& arch) {
  const uint32_t machine = arch == "amd64" ? 0x8664 : arch == "arm64" ? 0xaa64 : 0;
  if (machine == 0 || b.size() < 64 || b.substr(0, 2) != "MZ") return false;
  const size_t pe = le(b, 0x3c, 4);  // e_lfanew: where the PE header starts
  if (pe > b.size() || b.size() - pe < 6) return false;
  return b.substr(pe, 4) == std::string_view("PE\0\0", 4) && le(b, pe + 4, 2) == machine;
}

}  // namespace

bool isExecutableFor(std::string_view head, const std::string& os, const std::string& arch) {
  if (os == "linux") return isELF(head, arch);
  if (os == "darwin") return isMachO(head, arch);
  if (os == "windows") return isPE(head, arch);
  return false;
}

core::Error checkExecutable(const std::string& path, const std::string& os, const std::string& arch) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno(errno, "open", path);
  // One read: a regular file gives all that was asked for, up to its end.
  std::string head(4096, '\0');
  ssize_t n;
  do {
    n = ::read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return core::Error::FromErrno(read_errno, "read", path);
  head.resize(static_cast<size_t>(n));
  const std::string name = core::BaseName(path);
  if (head.empty()) return core::Error::New(name + " in archive is empty");
  if (!isExecutableFor(head, os, arch)) {
    return core::Error::New(name + " in archive is not an executable for " + os + "/" + arch);
  }
  return core::Error();
}

}  // namespace quorix::updater
