/*
 * Passes cancellation and deadlines down a tree of contexts. A parent keeps weak links to its
 * children; Cancel marks the context, wakes waiters, runs the callbacks and then cancels the
 * children. A deadline is copied into the child at creation and only compared with the clock when
 * asked, so its passing runs no callbacks. mu_ guards the flag, links and callbacks, and is
 * released before callbacks run, so they may call back into the context.
 */
#include "base/context.h"

namespace ostrel {

ContextPtr Context::Background() {
  static const ContextPtr root = std::make_shared<Context>();
  return root;
}

ContextPtr Context::child(const ContextPtr& parent, std::optional<SteadyTime> deadline) {
  auto c = std::make_shared<Context>();
  if (parent) {
    // The earlier deadline wins: a child asking for 10 seconds under a parent with 2 left gets the
    // parent's.
    if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
      deadline = parent->deadline_;
    }
    c->deadline_ = deadline;
    bool parentCancelled;
    {
      // The flag is tested and the link added under one lock, so a concurrent Cancel either finds
      // the child in the list or is noticed here.
      std::lock_guard lock(parent->mu_);
      parentCancelled = parent->cancelled_;
      if (!parentCancelled) {
        // Drop links to children that are gone, so a long-lived parent does not grow.
        std::erase_if(parent->children_, [](const auto& w) { return w.expired(); });
        parent->children_.push_back(c);
      }
    }
    if (parentCancelled) {
      c->Cancel();
    }
  } else {
    c->deadline_ = deadline;
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return child(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return child(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return child(parent, std::chrono::steady_clock::now() + timeout);
}

// The parent is ignored altogether, so its deadline is dropped along with its cancellation.
ContextPtr Context::WithoutCancel(const ContextPtr&) { return std::make_shared<Context>(); }

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      return;
    }
    cancelled_ = true;
    // Swapping the lists out under the lock makes each callback run at most once and lets the
    // loops below work without holding mu_.
    children.swap(children_);
    callbacks.swap(callbacks_);
    runningCallbacks_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) {
    fn();
  }
  {
    std::lock_guard lock(mu_);
    runningCallbacks_ = std::thread::id();
  }
  // This second wake-up is for RemoveCallback, which may be waiting for the marker to clear.
  cv_.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) {
      c->Cancel();
    }
  }
}

bool Context::Done() const { return Err().has_value(); }

std::optional<std::string> Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      return std::string(kCanceled);
    }
  }
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    return std::string(kDeadlineExceeded);
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!deadline_) {
    return std::nullopt;
  }
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) {
    return std::chrono::nanoseconds::zero();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
  }
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  // Done locks mu_ itself, so it must be released first.
  lock.unlock();
  return Done();
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = nextCallback_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: fn runs at once on the caller's thread, and 0 says there is nothing to
  // remove.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) {
    return;
  }
  // A cancellation on another thread may have taken the callback and be running it now. The
  // caller frees what the callback touches once this returns (often its own stack frame), so
  // wait for that run to end. From inside a callback there is nothing to wait for.
  cv_.wait(lock, [&] {
    // The marker is cleared only after the whole batch has run, so this can also wait for
    // callbacks other than id.
    return runningCallbacks_ == std::thread::id() ||
           runningCallbacks_ == std::this_thread::get_id();
  });
}

CancelLink::CancelLink(ContextPtr source, const ContextPtr& target) : source_(std::move(source)) {
  if (source_ && target) {
    std::weak_ptr<Context> weak = target;
    // The weak pointer keeps the link from prolonging the target's life.
    id_ = source_->OnCancel([weak] {
      if (auto t = weak.lock()) {
        t->Cancel();
      }
    });
  }
}

CancelLink::~CancelLink() {
  if (source_ && id_ != 0) {
    source_->RemoveCallback(id_);
  }
}

}  // namespace ostrel
