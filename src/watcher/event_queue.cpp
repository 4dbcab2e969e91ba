/*
 * Passes events from senders to a consumer through a deque under one mutex, with a pipe mirroring
 * readiness for poll(). Each change to the deque or the lost flag hands the readiness from before
 * it to SignalLocked, which touches the pipe only when that state flips. Senders notify the
 * condition variable after releasing the mutex, so a woken Receive need not wait for them.
 */
#include <fcntl.h>
#include <unistd.h>

#include "watcher/watcher.h"

namespace quorix::watcher {

EventQueue::EventQueue(size_t capacity) : capacity_(capacity) {
  int fds[2];
  // Without a pipe (descriptors exhausted) the queue still works through
  // Receive; fd() is then -1.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

EventQueue::~EventQueue() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void EventQueue::SignalLocked(bool was_ready) {
  if (read_fd_ < 0) return;
  char byte = 0;
  // The pipe holds one byte exactly while the queue is ready; both ends
  // are non-blocking and only touched under mu_, so these cannot fail for
  // want of room or data.
  bool ready = ReadyLocked();
  if (!was_ready && ready) {
    [[maybe_unused]] ssize_t n = write(write_fd_, &byte, 1);
  } else if (was_ready && !ready) {
    [[maybe_unused]] ssize_t n = read(read_fd_, &byte, 1);
  }
}

bool EventQueue::TrySend(FileEvent event) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (items_.size() >= capacity_) return false;
    bool was_ready = ReadyLocked();
    items_.push_back(std::move(event));
    SignalLocked(was_ready);
  }
  cv_.notify_one();
  return true;
}

std::vector<FileEvent> EventQueue::TrySendBatch(std::vector<FileEvent> batch, bool lost) {
  std::vector<FileEvent> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    bool was_ready = ReadyLocked();
    for (FileEvent& ev : batch) {
      if (items_.size() >= capacity_) {
        dropped.push_back(std::move(ev));
      } else {
        items_.push_back(std::move(ev));
      }
    }
    // With capacity 100 and 98 events queued, a batch of 5 queues 2, returns 3 and sets the flag.
    // This must precede SignalLocked, which counts the flag as readiness.
    if (lost || !dropped.empty()) lost_ = true;
    SignalLocked(was_ready);
  }
  cv_.notify_all();
  return dropped;
}

std::optional<FileEvent> EventQueue::TryReceive() {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.empty()) return std::nullopt;
  FileEvent ev = std::move(items_.front());
  items_.pop_front();
  // An event was just taken, so the queue was ready before.
  SignalLocked(true);
  return ev;
}

std::optional<FileEvent> EventQueue::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The lost flag alone does not end this wait.
  if (!cv_.wait_for(l, timeout, [this] { return !items_.empty(); })) return std::nullopt;
  FileEvent ev = std::move(items_.front());
  items_.pop_front();
  SignalLocked(true);
  return ev;
}

bool EventQueue::TakeLost() {
  std::lock_guard<std::mutex> l(mu_);
  bool was = lost_;
  lost_ = false;
  // Rebuilds the earlier readiness from the saved flag, as lost_ is already cleared; queued events
  // keep the byte in place.
  SignalLocked(was || !items_.empty());
  return was;
}

size_t EventQueue::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return items_.size();
}

}  // namespace quorix::watcher
