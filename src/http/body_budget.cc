/*
 * Meters request body bytes under one mutex. A reader calls Begin, alternates Room and Take as
 * bytes come in, then calls Arrived; dropping the last handle runs end, which returns the bytes.
 * Room also maintains the waiting queue, so a refused body gets its turn only by asking again.
 */
#include "http/body_budget.h"

#include <algorithm>
#include <limits>

namespace ostrel::http {

namespace {

// The passing body can push held above bound, where a plain subtraction would wrap around.
size_t roomUnder(size_t bound, size_t held) { return held < bound ? bound - held : 0; }

}  // namespace

BodyBudget::Body::~Body() { budget_.end(*this); }

std::shared_ptr<BodyBudget::Body> BodyBudget::Begin(std::string network, size_t bound) {
  std::lock_guard lock(mu_);
  const uint64_t seq = nextSeq_++;
  // This count keeps the network's entry alive, so Room, Take and end can use find unchecked.
  ++networks_[network].bodies;
  // Not make_shared: the constructor is private.
  return std::shared_ptr<Body>(new Body(*this, std::move(network), seq, bound > kSmallBody));
}

size_t BodyBudget::Room(const Body& body) {
  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  std::lock_guard lock(mu_);
  if (!body.arriving_) {
    return 0;
  }
  if (passing_ == body.seq_) {
    return kAny;
  }
  // With a 64 MiB budget, large bodies stop at 56 MiB in total and one network at 16 MiB.
  const size_t limit = body.large_ ? budget_ - budget_ / 8 : budget_;
  const size_t room = std::min(roomUnder(limit, held_),
                               roomUnder(budget_ / kNetworkShare,
                                         networks_.find(body.network_)->second.held));
  if (room > 0) {
    waiting_.erase(body.seq_);
    return room;
  }
  waiting_.insert(body.seq_);
  // Sequence numbers sort by start, so the first entry is the oldest waiter.
  if (!passing_ && *waiting_.begin() == body.seq_) {
    waiting_.erase(body.seq_);
    passing_ = body.seq_;
    return kAny;
  }
  return 0;
}

void BodyBudget::Take(Body& body, size_t bytes) {
  std::lock_guard lock(mu_);
  body.held_ += bytes;
  held_ += bytes;
  networks_.find(body.network_)->second.held += bytes;
}

void BodyBudget::Arrived(Body& body) {
  std::lock_guard lock(mu_);
  body.arriving_ = false;
  // An arrived body asks no more; left at the front, it would block the pass for later ones.
  waiting_.erase(body.seq_);
}

void BodyBudget::end(Body& body) {
  std::lock_guard lock(mu_);
  waiting_.erase(body.seq_);
  if (passing_ == body.seq_) {
    passing_.reset();
  }
  held_ -= body.held_;
  auto it = networks_.find(body.network_);
  it->second.held -= body.held_;
  // A network is remembered only while one of its bodies is.
  if (--it->second.bodies == 0) {
    networks_.erase(it);
  }
}

size_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t BodyBudget::HeldBy(std::string_view network) const {
  std::lock_guard lock(mu_);
  auto it = networks_.find(std::string(network));
  return it == networks_.end() ? 0 : it->second.held;
}

}  // namespace ostrel::http
