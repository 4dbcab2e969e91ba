// Cancellation and deadlines for operations that may wait on the outside
// world (HTTP requests, database calls). A Context is a cheap shared handle;
// a child is done when its parent is done, when it is cancelled, or when its
// deadline passes. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace quorix::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done (the same as Background()).
  Context();
  // A context that is never done.
  static Context Background();
  // A child that is done when Cancel() of the returned context is called.
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  // Marks this context (and its children) done with "context canceled".
  void Cancel() const;

  bool Done() const;
  // ok while not done; "context canceled" or "context deadline exceeded".
  Error Err() const;
  // Earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until done or until `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorix::core
