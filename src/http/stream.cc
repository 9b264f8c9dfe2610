/*
 * Producers frame data and queue it under one mutex; the connection is woken through the sink,
 * empties the queue with Take and reports progress with Written. unwritten_ spans both phases, so
 * the buffer bound and WaitBuffered also count bytes taken but not yet written. Ending has two
 * steps, ended_ and then finished_, with the callbacks run between them. Sink calls and callbacks
 * happen with the mutex released, so they can call back into the stream.
 */
#include "http/stream.h"

#include <cstdio>

namespace ostrel::http {

StreamImpl::StreamImpl(std::weak_ptr<StreamSink> sink, StreamFraming framing, size_t maxBuffer,
                       StreamOptions options)
    : sink_(std::move(sink)),
      framing_(framing),
      maxBuffer_(maxBuffer),
      options_(std::move(options)) {}

bool StreamImpl::Write(std::string data) {
  std::unique_lock lock(mu_);
  if (ended_ || closing_) {
    return false;
  }
  // Framed as a chunk, empty data would read "0\r\n\r\n", which ends the body.
  if (data.empty()) {
    return true;
  }
  std::string framed;
  if (framing_ == StreamFraming::kChunked) {
    char size[24];
    // The size is in hex: 26 bytes of data become "1a\r\n" + data + "\r\n", and all 32 bytes count
    // as unwritten.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    framed.reserve(static_cast<size_t>(n) + data.size() + 2);
    framed.append(size, static_cast<size_t>(n));
    framed.append(data);
    framed.append("\r\n");
  } else {
    framed = std::move(data);
  }
  if (unwritten_ > 0 && unwritten_ + framed.size() > maxBuffer_) {
    // The client has fallen too far behind: drop it rather than hold its backlog. One piece
    // larger than the bound still goes to a client that has taken everything before it (a
    // large tool answer); its size is its producer's to bound.
    lock.unlock();
    if (auto sink = sink_.lock()) {
      sink->StreamAborted();
    }
    End();
    return false;
  }
  unwritten_ += framed.size();
  if (framing_ == StreamFraming::kDetached) {
    unwritten_ -= framed.size();
    return true;
  }
  queue_.push_back(std::move(framed));
  notifyLocked(lock);
  return true;
}

void StreamImpl::Close() {
  std::unique_lock lock(mu_);
  if (ended_ || closing_) {
    return;
  }
  closing_ = true;
  if (framing_ == StreamFraming::kDetached) {
    lock.unlock();
    End();
    return;
  }
  if (framing_ == StreamFraming::kChunked) {
    // Exempt from the buffer bound, but counted so that Written balances.
    queue_.emplace_back("0\r\n\r\n");
    unwritten_ += 5;
  }
  notifyLocked(lock);
}

// One StreamReady covers everything queued until ClearReady. The lock may be released on return,
// so callers touch no guarded state afterwards.
void StreamImpl::notifyLocked(std::unique_lock<std::mutex>& lock) {
  if (readyPending_) {
    return;
  }
  readyPending_ = true;
  lock.unlock();
  if (auto sink = sink_.lock()) {
    sink->StreamReady();
  } else {
    End();
  }
}

bool StreamImpl::Open() const {
  std::lock_guard lock(mu_);
  return !ended_ && !closing_;
}

void StreamImpl::OnEnd(std::function<void()> fn) {
  if (!fn) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      onEnd_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// Called from an OnEnd callback, this would use up its whole timeout: finished_ is set only after
// the callbacks return.
bool StreamImpl::WaitEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void StreamImpl::QueueRaw(std::string bytes) {
  std::lock_guard lock(mu_);
  unwritten_ += bytes.size();
  queue_.push_front(std::move(bytes));
}

void StreamImpl::Take(std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

bool StreamImpl::WaitBuffered(size_t bytes, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return ended_ || unwritten_ <= bytes; });
  return !ended_ && unwritten_ <= bytes;
}

void StreamImpl::Written(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    // Clamped, since an unsigned counter would wrap: 10 unwritten less 12 gives 0.
    unwritten_ = bytes > unwritten_ ? 0 : unwritten_ - bytes;
  }
  cv_.notify_all();
}

bool StreamImpl::Drained() const {
  std::lock_guard lock(mu_);
  return closing_ && queue_.empty();
}

// Must come before Take: a piece queued between Take and a later ClearReady would notify nobody.
void StreamImpl::ClearReady() {
  std::lock_guard lock(mu_);
  readyPending_ = false;
}

void StreamImpl::End() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (ended_) {
      return;
    }
    ended_ = true;
    queue_.clear();
    callbacks.swap(onEnd_);
  }
  for (auto& fn : callbacks) {
    fn();
  }
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool StreamImpl::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace ostrel::http
