// Queueing a pending notice into a Codex task with the Codex program's own `queue` command, for
// when a turn cannot be pushed. A per-connection receipt guards every attempt: a notice is queued
// at most once, and an attempt whose success was never confirmed is not repeated — the pending
// mention stays for the hooks and the inbox to surface.
#ifndef OSTREL_PLUGIN_CODEX_QUEUE_H_
#define OSTREL_PLUGIN_CODEX_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/record.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

inline constexpr std::chrono::seconds kCodexQueueLimit{10};
inline constexpr std::string_view kQueueTokenVariable = "OSTREL_INTERNAL_QUEUE_TOKEN";
inline constexpr std::string_view kReceiptAttempted = "attempted";
inline constexpr std::string_view kReceiptAccepted = "accepted";
inline constexpr std::string_view kQueueNotConfirmed =
    "previous queue attempt was not confirmed; pending mention retained for hook/inbox recovery";
inline constexpr size_t kMaxReceiptBytes = 64 * 1024;

// The latest queue attempt of one connection.
struct QueueReceipt {
  std::string Key;
  int64_t Seq = 0;
  std::string State;

  static constexpr auto Fields() {
    return std::tuple{Field(&QueueReceipt::Key, "key", Omit::kEmpty, "notice key queued"),
                      Field(&QueueReceipt::Seq, "seq", "event sequence number"),
                      Field(&QueueReceipt::State, "state", "attempted or accepted")};
  }
};

// <stateDir>/queue-<handle>.json; its lock file is that path with ".lock" appended.
[[nodiscard]] std::string queuePath(const std::string& stateDir, const std::string& handle);

// The receipt at `path`: a missing or unreadable file is nullopt; a file that reads but does not
// decode is the decoding error.
tl::expected<std::optional<QueueReceipt>, std::string> loadQueueReceipt(const std::string& path);
// The same, with every failure counted as no receipt.
[[nodiscard]] std::optional<QueueReceipt> readQueueReceipt(const std::string& path);

// The message handed to the Codex queue for event `seq`.
[[nodiscard]] std::string dispatchMessage(int64_t seq);

// Whether the task is reachable, loaded and has a usable queue on `target`.
tl::expected<void, std::string> codexQueueProbe(const ContextPtr& ctx, const std::string& task,
                                                const CodexTarget& target);

// Runs `codex queue` once for event `seq` (the program named "codex" on PATH), in a process
// group of its own that is killed when `ctx` ends. The credential travels only in the child's
// environment; the error text never holds it.
tl::expected<void, std::string> codexQueueCommand(const ContextPtr& ctx, const std::string& task,
                                                  int64_t seq, const CodexTarget& target);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CODEX_QUEUE_H_
