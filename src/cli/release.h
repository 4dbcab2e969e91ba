// Query commands end the process right after they answer. The local index
// stores hold hundreds of thousands of small allocations, and handing them
// back one by one only delays the exit (a quarter of a large `trace` run), so
// a closed store is left for the exit to reclaim. Sanitizer builds free it
// to keep their leak reports meaningful.
#pragma once

#include <memory>

namespace quorix::cli {

// g++ announces its sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORIX_SANITIZED 1
#endif
#endif

template <typename T>
void ReleaseAtExit(std::unique_ptr<T> closed) {
#ifdef QUORIX_SANITIZED
  closed.reset();
#else
  static_cast<void>(closed.release());
#endif
}

}  // namespace quorix::cli
