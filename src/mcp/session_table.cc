#include "mcp/session_table.h"

#include <utility>

namespace ostrel::mcp {

SessionTable::SessionTable(Limits limits, std::function<Steady::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

void SessionTable::unrankLocked(Owner& o) {
  if (!o.idle.empty()) {
    ranksOf(o).erase(Rank{o.idle.size(), o.idle.front()->lastUsed_, &o});
  }
}

void SessionTable::rankLocked(Owner& o) {
  if (!o.idle.empty()) {
    ranksOf(o).insert(Rank{o.idle.size(), o.idle.front()->lastUsed_, &o});
  }
}

void SessionTable::linkLocked(Entry& e) {
  // Appended with the latest last use, so both lists stay in order of last use.
  Owner& o = *e.owner_;
  unrankLocked(o);
  e.byUse_ = idle_.insert(idle_.end(), &e);
  e.inOwner_ = o.idle.insert(o.idle.end(), &e);
  e.linked_ = true;
  rankLocked(o);
}

void SessionTable::unlinkLocked(Entry& e) {
  if (!e.linked_) {
    return;
  }
  Owner& o = *e.owner_;
  unrankLocked(o);
  idle_.erase(e.byUse_);
  o.idle.erase(e.inOwner_);
  e.linked_ = false;
  rankLocked(o);
}

void SessionTable::forgetLocked(Entry& e) {
  if (!e.held_) {
    return;
  }
  unlinkLocked(e);
  Owner* o = e.owner_;
  e.held_ = false;
  e.owner_ = nullptr;
  if (--o->held == 0) {
    owners_.erase(owners_.find(o->key));  // by position: the key lives in the erased owner
  }
  byId_.erase(e.id);  // the caller holds a reference of its own: `e` outlives this
}

SessionTable::EntryPtr SessionTable::takeLocked(Entry* e, std::vector<EntryPtr>& ended) {
  auto it = byId_.find(e->id);
  EntryPtr taken = it->second;
  ended.push_back(taken);
  forgetLocked(*taken);
  return taken;
}

void SessionTable::expireLocked(Steady::time_point now, std::vector<EntryPtr>& ended) {
  const auto cutoff = now - limits_.idle;
  while (!idle_.empty() && idle_.front()->lastUsed_ < cutoff) {
    takeLocked(idle_.front(), ended);
  }
}

bool SessionTable::roomInOwnerLocked(const std::string& key, size_t& held,
                                     std::vector<EntryPtr>& ended) {
  for (;;) {
    auto it = owners_.find(key);
    if (it == owners_.end() || it->second.held < limits_.per_owner) {
      return true;
    }
    if (it->second.idle.empty()) {
      held = it->second.held;
      return false;
    }
    takeLocked(it->second.idle.front(), ended);
  }
}

SessionTable::Admission SessionTable::Admit(const EntryPtr& entry) {
  Admission out;
  std::lock_guard l(mu_);
  if (stopped_) {
    out.refusal = Refusal::kStopped;
    return out;
  }
  const auto now = now_();
  expireLocked(now, out.ended);
  // The owner's own least recently used idle sessions make room for it.
  if (!roomInOwnerLocked(entry->owner.key, out.ownerHeld, out.ended)) {
    out.refusal = Refusal::kOwnerBusy;
    return out;
  }
  // The table's bound falls on whoever holds the most idle sessions, among the owners by
  // address first: sessions nobody has named an agent for are the cheapest to make, and a
  // flood of them must not end the agents' sessions that sit idle between calls.
  for (;;) {
    auto& byAddress = ranks_[static_cast<size_t>(SessionOwner::Kind::kAddress)];
    auto& byAgent = ranks_[static_cast<size_t>(SessionOwner::Kind::kAgent)];
    if (byId_.size() < limits_.total || (byAddress.empty() && byAgent.empty())) {
      break;
    }
    Owner* heaviest = (byAddress.empty() ? byAgent : byAddress).begin()->owner;
    takeLocked(heaviest->idle.front(), out.ended);
  }
  Owner& o = owners_[entry->owner.key];
  o.key = entry->owner.key;
  o.kind = entry->owner.kind;
  ++o.held;
  entry->held_ = true;
  entry->calls_ = 1;
  entry->streaming_ = false;
  entry->linked_ = false;
  entry->lastUsed_ = now;
  entry->owner_ = &o;
  byId_[entry->id] = entry;
  return out;
}

SessionTable::Claimed SessionTable::Claim(const EntryPtr& entry, const SessionOwner& owner) {
  Claimed out;
  std::lock_guard l(mu_);
  Entry& e = *entry;
  if (!e.held_ || e.owner_->key == owner.key) {
    out.moved = e.held_;
    return out;
  }
  size_t held = 0;
  if (!roomInOwnerLocked(owner.key, held, out.ended)) {
    // Every session of that owner is in use: this one stays where it counts, and the next
    // call that names the owner tries again.
    return out;
  }
  const bool idle = e.linked_;
  unlinkLocked(e);
  Owner* from = e.owner_;
  Owner& to = owners_[owner.key];
  to.key = owner.key;
  to.kind = owner.kind;
  ++to.held;
  e.owner_ = &to;
  if (--from->held == 0) {
    owners_.erase(owners_.find(from->key));
  }
  e.lastUsed_ = now_();
  if (idle) {
    linkLocked(e);
  }
  out.moved = true;
  return out;
}

SessionTable::Found SessionTable::Find(const std::string& id, Use use) {
  Found out;
  std::lock_guard l(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    return out;
  }
  Entry& e = *it->second;
  const auto now = now_();
  if (e.linked_ && e.lastUsed_ < now - limits_.idle) {
    takeLocked(&e, out.ended);
    return out;
  }
  if (use == Use::kStream && e.streaming_) {
    out.entry = it->second;
    out.conflict = true;
    return out;
  }
  unlinkLocked(e);
  e.lastUsed_ = now;
  if (use == Use::kCall) {
    ++e.calls_;
  } else if (use == Use::kStream) {
    e.streaming_ = true;
  }
  if (e.calls_ == 0 && !e.streaming_) {
    linkLocked(e);
  }
  out.entry = it->second;
  return out;
}

void SessionTable::Release(Entry& e, Use use) {
  std::lock_guard l(mu_);
  if (use == Use::kCall && e.calls_ > 0) {
    --e.calls_;
  } else if (use == Use::kStream) {
    e.streaming_ = false;
  }
  if (e.held_ && !e.linked_ && e.calls_ == 0 && !e.streaming_) {
    e.lastUsed_ = now_();
    linkLocked(e);
  }
}

bool SessionTable::Forget(const EntryPtr& entry) {
  std::lock_guard l(mu_);
  const bool held = entry->held_;
  forgetLocked(*entry);
  return held;
}

std::vector<SessionTable::EntryPtr> SessionTable::Stop() {
  std::vector<EntryPtr> all;
  std::lock_guard l(mu_);
  stopped_ = true;
  all.reserve(byId_.size());
  for (auto& [id, e] : byId_) {
    e->held_ = false;
    e->linked_ = false;
    e->owner_ = nullptr;
    all.push_back(e);
  }
  byId_.clear();
  owners_.clear();
  idle_.clear();
  for (auto& r : ranks_) {
    r.clear();
  }
  return all;
}

size_t SessionTable::Size() const {
  std::lock_guard l(mu_);
  return byId_.size();
}

}  // namespace ostrel::mcp
