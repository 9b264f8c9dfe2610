#include "core/messages/send_queue.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/service.h"

namespace ostrel::core {

namespace {

// The shared transaction serves every send in it, so it does not end when one caller goes away;
// this is its own bound.
constexpr auto kTransactionLimit = std::chrono::seconds(30);

}  // namespace

Result<Message> SendQueue::Run(Pool& db, const ContextPtr& ctx, const std::string& workspaceID,
                               Body body) {
  Entry me;
  me.Ctx = ctx;
  me.Run = std::move(body);
  {
    std::unique_lock lock(mu_);
    auto [lane, idle] = lanes_.try_emplace(workspaceID);
    if (!idle) {
      // Bounded: the transaction under way has a time limit, and so has each one after it.
      lane->second.push_back(&me);
      me.Wake.wait(lock, [&me] { return me.Done || me.Lead; });
    }
  }
  if (!me.Done) {
    lead(db, workspaceID, me);
  }
  if (me.Error) {
    std::rethrow_exception(me.Error);
  }
  return std::move(*me.Answer);
}

void SendQueue::lead(Pool& db, const std::string& workspaceID, Entry& first) {
  std::vector<Entry*> batch{&first};
  std::exception_ptr failed;  // the transaction's own failure
  try {
    auto txCtx = Context::WithTimeout(Context::WithoutCancel(first.Ctx), kTransactionLimit);
    Tx tx(db, txCtx);
    LockWorkspace(txCtx, tx, workspaceID);
    // The sends that queued while the lock was awaited join this transaction.
    {
      std::lock_guard lock(mu_);
      auto& lane = lanes_[workspaceID];
      while (!lane.empty() && batch.size() < kBatchLimit) {
        batch.push_back(lane.front());
        lane.pop_front();
      }
    }
    const bool shared = batch.size() > 1;
    bool commit = false;
    for (Entry* e : batch) {
      // Alone, a failed send ends the transaction unwritten; together, it goes back to its own
      // savepoint and the others go on.
      if (shared) {
        tx.Savepoint(txCtx);
      }
      try {
        e->Answer = e->Run(e->Ctx, tx);
      } catch (...) {
        e->Error = std::current_exception();
      }
      if (!e->Error && *e->Answer) {
        commit = true;
      } else if (shared) {
        tx.RollbackToSavepoint(txCtx);
      } else {
        break;
      }
    }
    if (commit) {
      tx.Commit();
    }
  } catch (...) {
    failed = std::current_exception();
  }

  std::lock_guard lock(mu_);
  for (Entry* e : batch) {
    // A send that was refused wrote nothing and keeps its answer; any other learns that its
    // transaction failed.
    const bool refused = !e->Error && e->Answer && !*e->Answer;
    if (failed && !refused && !e->Error) {
      e->Error = failed;
    }
    e->Done = true;
    if (e != &first) {
      e->Wake.notify_one();
    }
  }
  auto lane = lanes_.find(workspaceID);
  if (lane->second.empty()) {
    lanes_.erase(lane);
  } else {
    Entry* next = lane->second.front();
    lane->second.pop_front();
    next->Lead = true;
    next->Wake.notify_one();
  }
}

}  // namespace ostrel::core
