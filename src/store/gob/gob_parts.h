// Encoding one long sequence of a value on several threads. The bytes of a
// record, a list element or a map entry depend on nothing outside it once
// the stream's type definitions are written, so the parts of a sequence can
// be encoded side by side and written in order: the file is the same as a
// one-thread writer's, byte for byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/gob/gob_wire.h"

namespace quorix::store::gob {

// How many threads a long sequence may be encoded on: the usable CPUs, or
// exactly `n` after SetPartWorkers(n) with n > 0 (tests compare one thread
// with several on any machine). Callers still leave short sequences to
// one thread.
size_t PartWorkers();
void SetPartWorkers(size_t n);

// Writes parts [0, parts) to `w`, in order; encode_part(p, writer) writes
// part p to the writer it is given. With `workers` > 1 that many threads
// encode parts ahead, each into a buffer of its own, and each waits until
// its part is written before it takes the next: the memory this holds is
// one part per worker, however long the sequence. encode_part must be safe
// to call from several threads at once.
template <class F>
void EncodeParts(size_t parts, size_t workers, Writer* w, F encode_part) {
  if (workers <= 1 || parts <= 1) {
    for (size_t p = 0; p < parts; ++p) encode_part(p, w);
    return;
  }
  // A part this much larger than usual (an outsized text) is not kept.
  constexpr size_t kKeepBytes = 2u << 20;
  std::vector<const std::string*> ready(parts, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  size_t written = 0;  // parts written to `w`; guarded by mu
  size_t next = 0;     // the next part to take; guarded by mu
  std::vector<std::thread> pool;
  for (size_t t = 0; t < workers; ++t) {
    pool.emplace_back([&] {
      std::string buf;
      StringSink sink(&buf);
      Writer pw(&sink, 16u << 10);
      for (;;) {
        size_t p;
        {
          std::lock_guard l(mu);
          if (next == parts) return;
          p = next++;
        }
        buf.clear();
        encode_part(p, &pw);
        (void)pw.Flush();  // a string takes every byte
        std::unique_lock l(mu);
        ready[p] = &buf;
        cv.notify_all();
        cv.wait(l, [&] { return written > p; });
        l.unlock();
        if (buf.capacity() > kKeepBytes) std::string().swap(buf);
      }
    });
  }
  for (size_t p = 0; p < parts; ++p) {
    const std::string* part;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return ready[p] != nullptr; });
      part = ready[p];
    }
    w->PutRaw(part->data(), part->size());
    std::lock_guard l(mu);
    written = p + 1;
    cv.notify_all();
  }
  for (std::thread& th : pool) th.join();
}

}  // namespace quorix::store::gob
