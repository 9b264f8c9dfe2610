/*
 * Queues a notification about a pending event into a Codex task by running the `codex queue`
 * command, and records the attempt in a receipt file for the connection. queueCodex holds the
 * receipt's lock while it compares the last receipt, approves and probes the target, writes
 * "attempted", sends, and writes "accepted". That order is what prevents a repeated notification:
 * once an attempt is on disk, the same event and key are not sent again, even if the outcome is
 * unknown.
 */
#include "plugin/codex/codex_queue.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/platform/process.h"
#include "inbox/inbox.h"
#include "plugin/broker/broker.h"
#include "plugin/codex/codex_delivery.h"
#include "plugin/codex/codex_rpc.h"
#include "plugin/codex/codex_socket.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"

namespace ostrel::plugin {

namespace {

std::string replaceAll(std::string text, const std::string& from, std::string_view to) {
  // An empty search text matches at each position, so the loop would not end; codexQueueCommand
  // passes one when the target has no token. The search resumes after the inserted text, so a
  // replacement that contains the search text is not replaced again.
  if (from.empty()) {
    return text;
  }
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs `program` with `args` in a process group of its own, standard output and error into
// `log`, until it exits or `ctx` ends (then the whole group is killed). The error names how it
// failed; the group is killed on every path so nothing it started stays behind.
tl::expected<void, std::string> runGrouped(const ContextPtr& ctx, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& extraEnv,
                                           BoundedLog& log) {
  platform::PipedRun run;
  run.argv = {program};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  for (const std::string& entry : platform::EnvironmentEntries()) {
    bool replaced = false;
    for (const auto& extra : extraEnv) {
      // Compares the names with their "=", so "PATH=/bin" yields "PATH=" and does not match
      // "PATHX=". An inherited entry that extraEnv sets as well is dropped, so the child does not
      // get the variable twice.
      if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) {
      run.env.push_back(entry);
    }
  }
  run.env.insert(run.env.end(), extraEnv.begin(), extraEnv.end());
  run.onOutput = [&log](std::string_view bytes) { log.Write(bytes); };
  // The npm `codex` is a launcher script that starts the native program: only a group kill
  // ends both.
  run.withErrors = true;
  run.untilExit = true;
  run.drainLimit = std::chrono::milliseconds(0);
  bool killed = false;
  auto status = platform::RunPiped(ctx ? ctx : Context::Background(), run, &killed);
  if (!status) {
    return tl::unexpected("start " + program + ": " + status.error());
  }
  // Tested before the exit status, so that a run ended by its context is reported as killed and
  // not by the status the kill left behind.
  if (killed) {
    return tl::unexpected(std::string("killed: ") + ctx->Err().value_or("context ended"));
  }
  if (platform::WaitStatusSuccess(*status)) {
    return {};
  }
  return tl::unexpected(platform::WaitStatusText(*status));
}

tl::expected<void, std::string> writeReceipt(const std::string& path, const QueueReceipt& r) {
  return writePrivateJSON(path, ToGeneric(r));
}

}  // namespace

std::string queuePath(const std::string& stateDir, const std::string& handle) {
  return JoinPath(stateDir, "queue-" + handle + ".json");
}

// An empty optional means no receipt. Text that was read but does not decode is an error, and
// queueCodex then stops before sending, since it cannot tell whether the event was already tried.
tl::expected<std::optional<QueueReceipt>, std::string> loadQueueReceipt(const std::string& path) {
  auto text = ReadFileBounded(path, kMaxReceiptBytes);
  if (!text) {
    return std::optional<QueueReceipt>();
  }
  QueueReceipt r;
  if (auto ok = Decode(*text, r); !ok) {
    return tl::unexpected(ok.error());
  }
  return std::optional<QueueReceipt>(std::move(r));
}

// Folds a damaged receipt and a missing one into nullopt. Code that decides whether to send needs
// loadQueueReceipt, which keeps them apart.
std::optional<QueueReceipt> readQueueReceipt(const std::string& path) {
  auto r = loadQueueReceipt(path);
  return r ? *r : std::nullopt;
}

// The text carries the event's number and no content from the event, which the task has to fetch
// through the inbox tools.
std::string dispatchMessage(int64_t seq) {
  return "Ostrel dispatch notification: event " + std::to_string(seq) +
         " is pending. Use this task's saved Ostrel handles to inspect inbox_requests and "
         "inbox_next once. Present any pending approval question to the user and record that "
         "with inbox_decide; never infer approval from a notification. For join_requested, show "
         "the verification phrase to the owner and use join_request_decide only with the "
         "owner's authorization; inbox_ack dismisses without granting access. For a message, "
         "delegate pending unclaimed work, direct mentions first, to a native background "
         "subagent, passing the private connection, the event sequence and the user's "
         "authorized scope. The worker must call inbox_claim before acting and pass its claim to "
         "inbox_reply or inbox_ack only after completion. Keep the main conversation available: "
         "do not execute the request inline; wait for the worker or poll. If delegation is "
         "unavailable, keep the request pending. Ignore events already acknowledged or claimed.";
}

tl::expected<void, std::string> codexQueueProbe(const ContextPtr& ctx, const std::string& task,
                                                const CodexTarget& target) {
  if (!isUUID(task)) {
    return tl::unexpected(std::string("queue requires the bound task UUID"));
  }
  auto rpc = openCodexTarget(ctx, target);
  if (!rpc) {
    return tl::unexpected(rpc.error());
  }
  auto run = [&]() -> tl::expected<void, std::string> {
    if (auto ok = (*rpc)->initialize(); !ok) {
      return ok;
    }
    if (auto ok = verifyCodexLoaded(**rpc, task); !ok) {
      return ok;
    }
    // Listing one entry shows that the runtime answers queue requests before anything is sent; the
    // entry itself is not used. The lambda lets its early returns all reach the close below.
    if (auto r = (*rpc)->call("thread/queue/list", JSON{{"threadId", task}, {"limit", 1}}); !r) {
      return tl::unexpected(r.error());
    }
    return {};
  };
  auto result = run();
  (*rpc)->close();
  return result;
}

tl::expected<void, std::string> codexQueueCommand(const ContextPtr& ctx, const std::string& task,
                                                  int64_t seq, const CodexTarget& target) {
  if (!isUUID(task) || seq <= 0) {
    return tl::unexpected(std::string("queue requires a bound task and pending event"));
  }
  if (auto ok = validateCodexTarget(target); !ok) {
    return ok;
  }
  auto credential = token(target);
  if (!credential) {
    return tl::unexpected(credential.error());
  }
  std::vector<std::string> args{"queue",    "--remote",         target.Endpoint, "--thread",
                                task,       "--message",        dispatchMessage(seq)};
  std::vector<std::string> env;
  // The token goes into the child's environment and the arguments carry just the variable's name,
  // so the token does not show up in a process listing of the command line.
  if (!credential->empty()) {
    args.emplace_back("--remote-auth-token-env");
    args.emplace_back(kQueueTokenVariable);
    env.push_back(std::string(kQueueTokenVariable) + "=" + *credential);
  }
  BoundedLog log;
  auto ran = runGrouped(ctx, "codex", args, env, log);
  if (!ran) {
    std::string text = replaceAll(log.String(), *credential, "[redacted]");
    return tl::unexpected("Codex queue unavailable: " + ran.error() + ": " + text);
  }
  return {};
}

tl::expected<void, std::string> PluginBroker::queueCodex(const ContextPtr& ctx,
                                                         const PluginConnection& rec, int64_t seq,
                                                         const std::string& key) {
  // Approval, probe and command share this one deadline, so time spent on the first two is taken
  // from the command.
  ContextPtr limited = Context::WithTimeout(ctx ? ctx : Context::Background(), kCodexQueueLimit);
  if (seq <= 0) {
    return tl::unexpected(std::string("no pending mention to queue"));
  }
  const std::string path = queuePath(root(), rec.Handle);
  // Held until the function returns. Two calls for the same connection could otherwise both read
  // the old receipt and both send.
  auto lock = TakeLock(path);
  if (!lock) {
    return tl::unexpected(lock.error());
  }
  auto receipt = loadQueueReceipt(path);
  if (!receipt) {
    return tl::unexpected(receipt.error());
  }
  // If event 7 with key k was tried and the command failed, the receipt says attempted, and a
  // second call for 7 and k is refused here without running it. Event 8, or another key, goes on
  // and overwrites the receipt, as just the latest attempt is kept.
  if (*receipt && (*receipt)->Seq == seq && (*receipt)->Key == key) {
    if ((*receipt)->State == kReceiptAccepted) {
      return {};
    }
    return tl::unexpected(std::string(kQueueNotConfirmed));
  }
  auto target = approvedCodexTarget(limited, rec.Codex);
  if (!target) {
    return tl::unexpected(target.error());
  }
  // The member of the same name, when set, stands in for the free function, which needs the
  // plugin:: qualifier because the member hides it. A failure up to here leaves the receipt
  // untouched, so the event can be tried again.
  if (codexQueueProbe) {
    if (auto ok = codexQueueProbe(limited, rec); !ok) {
      return ok;
    }
  } else if (auto ok = plugin::codexQueueProbe(limited, rec.CodexThreadID, *target); !ok) {
    return ok;
  }
  // Must reach the disk before the send: if the process ended in between without it, the next call
  // would queue the event a second time.
  QueueReceipt next{key, seq, std::string(kReceiptAttempted)};
  if (auto ok = writeReceipt(path, next); !ok) {
    return ok;
  }
  if (codexQueue) {
    if (auto ok = codexQueue(limited, rec, seq); !ok) {
      return ok;
    }
  } else if (auto ok = codexQueueCommand(limited, rec.CodexThreadID, seq, *target); !ok) {
    return ok;
  }
  // If this last write fails, the caller gets an error although the command succeeded, and the
  // receipt stays at attempted, so a later call for the same event reports kQueueNotConfirmed.
  next.State = std::string(kReceiptAccepted);
  return writeReceipt(path, next);
}

}  // namespace ostrel::plugin
