#include <fcntl.h>

#include "core/fs.h"

namespace quorix::core {

void StartWriteback(int fd, uint64_t offset, uint64_t length) {
  // Failure only means the final sync has more to do.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace quorix::core
