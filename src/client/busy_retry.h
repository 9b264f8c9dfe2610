// Waiting out a server that is busy. A transfer the server turned away for want of capacity
// (429 media_busy: its slots are held only while whole files are stored or sent, so one is soon
// free) is tried again after the wait the answer's Retry-After names, within bounds, until the
// waits add up to a minute; then the caller reports plainly that the server is busy. Every
// transfer uses it wherever it is made from: uploads (`ostrel upload`, the encryption layer's
// sealed files, the attachment_upload tool of the plugin, `ostrel mcp` and `ostrel call`), the
// workspace export (`ostrel export`, the decrypted export and its data_export tool) and file
// downloads (the encryption layer's sealed files).
//
// A try that is turned away stored and sent nothing (the slot is taken before anything is
// written or read), so trying again sends the same request unchanged: the same bytes, and for a
// sealed file the same envelope, whose identifier the service derives from it; a download's
// receiver has been handed nothing of the refusal.
#ifndef OSTREL_CLIENT_BUSY_RETRY_H_
#define OSTREL_CLIENT_BUSY_RETRY_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"

namespace ostrel::client {

struct BusyRetry {
  // All waits together at most; no try starts after this much waiting.
  std::chrono::milliseconds total{60'000};
  // The wait when the answer names none, or none that reads as a number of seconds (an
  // HTTP date, garbage).
  std::chrono::milliseconds fallback{1'000};
  // The bounds of one wait: "Retry-After: 0" does not make a busy loop, and a huge or hostile
  // value is cut to this.
  std::chrono::milliseconds least{250};
  std::chrono::milliseconds most{10'000};
};

// The policy of this process (the defaults above unless a test set another).
[[nodiscard]] BusyRetry busyRetry();
void SetBusyRetry(const BusyRetry& policy);

// The wait an answer's Retry-After asks for (delay-seconds), within the policy's bounds;
// the fallback when there is none or it does not read as whole seconds.
[[nodiscard]] std::chrono::milliseconds retryAfterWait(std::optional<std::string_view> header,
                                                       const BusyRetry& policy);

// Whether a REST request (`path` under /api/v1, with its query) is a transfer that takes a
// media slot: an upload, the export or a file download.
[[nodiscard]] bool mediaTransfer(std::string_view method, std::string_view path);

// Whether an error body (or an error text that holds one) is the service's media_busy refusal.
[[nodiscard]] bool mediaBusyText(std::string_view text);
// Whether an MCP tool result is attachment_upload's failure for that refusal (upload_failed
// carrying the media_busy body as its message).
[[nodiscard]] bool mediaBusyToolResult(const JSON& result);

// What the caller reports once the server stayed busy through every retry: says so plainly,
// then the words of the last refusal (`last`: an error text such as "HTTP 429: <body>", or a
// tool's error holding one), taken out of the JSON they came in.
[[nodiscard]] std::string serverBusyMessage(const BusyRetry& policy, std::string_view last);

enum class BusyOutcome {
  kDone,       // a try was not turned away: its outcome (success or another failure) stands
  kStillBusy,  // every try was turned away until the policy's total wait was spent
  kCancelled,  // `ctx` ended while waiting
};

// Runs `attempt` and, while it answers with a wait (it was turned away: the wait its answer
// asked for, as retryAfterWait gives it), sleeps that long, stretched by a random part of up to
// half (so that clients turned away together do not come back together) and cut to what is
// left of the total, and runs it again. `attempt` answers nullopt when it was not turned away;
// it keeps its own outcome.
BusyOutcome retryWhileBusy(const ContextPtr& ctx, const BusyRetry& policy,
                           const std::function<std::optional<std::chrono::milliseconds>()>& attempt);

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_BUSY_RETRY_H_
