// Sends into one workspace are serialised by its lock, and each used to pay for its own commit
// and lock hand-over. Sends of this process that arrive while the workspace is busy queue here
// and the next one to run takes the queue into one transaction: one lock, one commit and its
// flush for all of them, each send still checked and answered on its own.
#ifndef OSTREL_CORE_SEND_QUEUE_H_
#define OSTREL_CORE_SEND_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/messages/message.h"

namespace ostrel::core {

class SendQueue {
 public:
  // The part of a send that runs under the workspace lock. When it refuses or throws, what it
  // wrote is undone (the transaction, or the savepoint taken before it when others share the
  // transaction), and the other sends go on as if it had not run.
  using Body = std::function<Result<Message>(const ContextPtr& ctx, Tx& tx)>;

  // Runs `body` inside a transaction holding the workspace's lock, alone or together with the
  // other sends of this workspace waiting at that moment, and returns its answer once that
  // transaction ended (a failure of the commit is every successful send's exception).
  Result<Message> Run(Pool& db, const ContextPtr& ctx, const std::string& workspaceID, Body body);

  // At most this many sends share one transaction (each one's savepoint is a subtransaction of
  // the server, whose per-process cache holds 64).
  static constexpr size_t kBatchLimit = 32;

 private:
  struct Entry {
    ContextPtr Ctx;
    Body Run;
    std::optional<Result<Message>> Answer;
    std::exception_ptr Error;
    bool Done = false;  // answered
    bool Lead = false;  // its turn to open the next transaction
    std::condition_variable Wake;
  };
  // A workspace present in the table has a transaction under way or starting; its waiting sends
  // in arrival order.
  using Lane = std::deque<Entry*>;

  void lead(Pool& db, const std::string& workspaceID, Entry& first);

  std::mutex mu_;
  std::map<std::string, Lane> lanes_;
};

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SEND_QUEUE_H_
