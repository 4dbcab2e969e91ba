/*
 * Implements contexts as a tree of shared states. A child holds its parent strongly and the parent
 * holds its children weakly, so ancestors live as long as a descendant needs them and no ownership
 * cycle forms. Cancellation is pushed down the tree to wake waiters, whereas deadlines are not
 * pushed: Err and Deadline find them by walking up.
 */
#include "core/context.h"

namespace quorix::core {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;  // guarded by mu
  std::vector<std::weak_ptr<State>> children;  // guarded by mu

  // The lock is released before the children are visited, so no two states' locks are held at
  // once. A second call returns early.
  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->CancelTree();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::Background() { return Context(std::make_shared<State>()); }


Context Context::WithCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  st->parent = parent.state_;
  bool parent_canceled = false;
  for (auto p = parent.state_; p; p = p->parent) {
    std::lock_guard<std::mutex> l(p->mu);
    if (p->canceled) parent_canceled = true;
  }
  // A moved-from handle has no state; a child of one simply has no parent.
  if (parent.state_) {
    std::lock_guard<std::mutex> l(parent.state_->mu);
    parent.state_->children.push_back(st);
  }
  if (parent_canceled) st->CancelTree();
  return Context(st);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  // Set before the new handle is returned, which is why readers look at the deadline without
  // taking the lock.
  c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const {
  if (state_) state_->CancelTree();
}

// The nearest state decides the message: if this deadline has passed and the parent is cancelled,
// the deadline is reported.
Error Context::Err() const {
  for (auto p = state_; p; p = p->parent) {
    {
      std::lock_guard<std::mutex> l(p->mu);
      if (p->canceled) return Error::New("context canceled", ErrorKind::kCanceled);
    }
    if (p->deadline && Clock::now() >= *p->deadline) {
      return Error::New("context deadline exceeded", ErrorKind::kDeadline);
    }
  }
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (auto p = state_; p; p = p->parent) {
    if (p->deadline && (!best || *p->deadline < *best)) best = p->deadline;
  }
  return best;
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  // With a timeout of 10 s and an ancestor's deadline 3 s away, the wait ends after 3 s.
  if (auto d = Deadline(); d && *d < until) until = *d;
  // Cancellation of any ancestor cascades down to this state, so waiting on
  // our own condition variable is enough.
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait_until(l, until, [&] { return state_->canceled; });
  // Done() locks the same non-recursive mutex again, so it must be released first.
  l.unlock();
  return Done();
}

}  // namespace quorix::core
