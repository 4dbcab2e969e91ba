// The platform's change notifier as the watcher sees it: register single
// directories, read raw events (an absolute path and operation bits) and
// errors, close. One implementation per platform (notifier_linux.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorix::watcher::internal {

enum Op : uint32_t {
  kOpCreate = 1u << 0,  // an entry appeared (created, or moved in)
  kOpWrite = 1u << 1,   // a file's content changed
  kOpRemove = 1u << 2,  // an entry was deleted
  kOpRename = 1u << 3,  // an entry was moved away (out of the tree or to another name)
  kOpChmod = 1u << 4,   // attributes only
  // Changes at or below `path` can no longer be told one by one: the
  // kernel's queue overflowed (`path` empty: anywhere in the tree), or a
  // directory was moved away, its files taking their old names with them.
  kOpLost = 1u << 5,
};

struct RawEvent {
  std::string path;  // the registered directory joined with the entry name
  uint32_t ops = 0;
};

// Not thread-safe except for Wake: Add and Read belong to one task (the
// watcher's event task, or its starter before that task runs); Close is
// called once that task has ended.
class Notifier {
 public:
  static core::Result<std::unique_ptr<Notifier>> Create();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers one directory for notification of changes to its entries.
  // Registering a directory again (under the same or a new name) is fine.
  core::Error Add(const std::string& dir);

  // Waits up to `timeout_ms` for raw events, appending what arrived to
  // `events` and `errors`. False once Wake was called or the notifier is
  // closed: the caller's task should end.
  bool Read(int timeout_ms, std::vector<RawEvent>* events, std::vector<core::Error>* errors);

  // Makes a blocked or later Read return false. Thread-safe.
  void Wake();

  core::Error Close();

 private:
  struct Impl;
  explicit Notifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::watcher::internal
