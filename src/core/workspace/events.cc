/*
 * Writes event rows inside the caller's transaction and waits for the matching notifications on a
 * separate connection. Both writers insert first and then hand the workspace id to notifyEvents,
 * so the row and its wake depend on the same commit. On the reading side, get_notifs calls
 * Receiver, which appends each payload to Impl::received, and Wait hands that buffer to its
 * caller. No lock guards the buffer, so only one thread at a time may call Wait.
 */
#include "core/workspace/events.h"

#include <poll.h>

namespace ostrel::core {

void notifyEvents(Tx& tx, std::string_view workspaceID) {
  tx.NotifyAfterCommit(kEventsChannel, workspaceID);
}

void joinEvent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID, std::string_view kind,
               const JSON& payload) {
  tx.Exec(ctx,
          "INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload) "
          "VALUES ($1, NULL, NULL, $2, $3::jsonb)",
          {workspaceID, kind, payload});
  notifyEvents(tx, workspaceID);
}

int64_t insertChannelEvent(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID,
                           std::string_view channelID, std::string_view agentID,
                           std::string_view kind, const JSON& payload) {
  // Built once, on the first call; RETURNING yields the new row's seq without a second query.
  static const Prepared kInsert(
      "INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload)"
      " VALUES ($1, $2, $3, $4, $5::jsonb) RETURNING seq");
  auto row = tx.QueryRow(ctx, kInsert, {workspaceID, channelID, agentID, kind, payload});
  notifyEvents(tx, workspaceID);
  return (*row)[0].as<int64_t>();
}

namespace {
class Receiver : public pqxx::notification_receiver {
 public:
  Receiver(pqxx::connection& c, std::vector<std::string>* sink)
      : pqxx::notification_receiver(c, std::string(kEventsChannel)), sink_(sink) {}
  void operator()(const std::string& payload, int) override { sink_->push_back(payload); }

 private:
  std::vector<std::string>* sink_;
};
}  // namespace

// The receiver is declared after the connection, so it is unregistered before the connection
// closes.
struct EventListener::Impl {
  // Declared first and so destroyed last, because the receiver keeps a raw pointer to this vector.
  std::vector<std::string> received;
  std::unique_ptr<pqxx::connection> conn;
  std::unique_ptr<Receiver> receiver;
};

EventListener::EventListener(const std::string& conninfo) : impl_(std::make_unique<Impl>()) {
  // A server that accepts the connection but never answers must not hold the listener.
  impl_->conn = std::make_unique<pqxx::connection>(WithConnectTimeout(conninfo, std::chrono::seconds(5)));
  impl_->receiver = std::make_unique<Receiver>(*impl_->conn, &impl_->received);
}

// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it.
EventListener::~EventListener() = default;

std::vector<std::string> EventListener::Wait(const ContextPtr& ctx,
                                             std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Draining comes before the deadline test, so even a zero timeout collects what has already
    // arrived.
    impl_->conn->get_notifs();
    if (!impl_->received.empty()) {
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until || (ctx && ctx->Done())) {
      break;
    }
    // Poll the socket in short slices so a cancelled context is noticed promptly.
    auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
        std::chrono::milliseconds(100));
    // The slice is truncated to whole milliseconds: with 0.4 ms left it is 0, and the 1 added
    // below makes poll sleep rather than spin until the deadline.
    pollfd p{impl_->conn->sock(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(slice.count()) + 1);
  }
  std::vector<std::string> out;
  // The swap leaves the buffer empty, so each arrival is handed out once.
  out.swap(impl_->received);
  return out;
}

}  // namespace ostrel::core
