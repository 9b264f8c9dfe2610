// The Claude wake waiter: an asynchronous Claude Code hook that stays alive while the session is
// idle and ends with exit code 2, the context on standard error, as soon as the session's bound
// connections have something new. Claude Code then wakes the session with that text.
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/stop_signals.h"
#include "inbox/inbox.h"
#include "plugin/broker/broker.h"
#include "plugin/hooks/hook.h"

namespace ostrel::plugin {

namespace {

// A probe of claudeWakeArmed holds the lease lock for an instant; a waiter starting just then
// must not take it for a running waiter and leave the session without one.
constexpr std::chrono::milliseconds kLeaseBusyRetry{250};
constexpr std::chrono::milliseconds kLeaseBusyStep{10};
constexpr size_t kMaxLeaseBytes = 4096;

struct WakeLease {
  Time ExpiresAt;

  static constexpr auto Fields() {
    return std::tuple{Field(&WakeLease::ExpiresAt, "expires_at", "when the lease lapses")};
  }
};

// The lease lock, retried for a short moment while another process holds it.
LockFile::Result takeLease(const ContextPtr& ctx, const std::string& lease, LockFile& lock) {
  const auto until = std::chrono::steady_clock::now() + kLeaseBusyRetry;
  for (;;) {
    LockFile::Result got = lock.TryLock(lease);
    if (got != LockFile::Result::kBusy || std::chrono::steady_clock::now() >= until) {
      return got;
    }
    if (ctx->WaitFor(kLeaseBusyStep)) {
      return LockFile::Result::kBusy;
    }
  }
}

// Removes the lease file, then releases its lock, when the waiter ends by any path.
class LeaseGuard {
 public:
  LeaseGuard(std::string path, LockFile lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  ~LeaseGuard() {
    if (written_) {
      (void)RemoveFileIfPresent(path_);
    }
    lock_.Unlock();
  }
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  void written() { written_ = true; }

 private:
  std::string path_;
  LockFile lock_;
  bool written_ = false;
};

}  // namespace

std::string claudeWakeLease(const std::string& stateDir, std::string_view session) {
  return JoinPath(stateDir, "claude-wake-" + std::string(session) + ".json");
}

int waitClaudeWake(const ContextPtr& ctx, const std::string& stateDir,
                   std::chrono::nanoseconds interval, std::ostream& out, const HookInput& in,
                   const Clock& clock) {
  if (!in.AgentID.empty() || !validateHookBinding("claude", in.SessionID)) {
    return 0;
  }
  if (!MakePrivateDirs(stateDir)) {
    return 0;
  }
  const std::string lease = claudeWakeLease(stateDir, in.SessionID);
  LockFile lock;
  if (takeLease(ctx, lease, lock) != LockFile::Result::kAcquired) {
    return 0;  // one waiter per session
  }
  LeaseGuard guard(lease, std::move(lock));
  Time expires = clock.Now().UTC().Add(kClaudeWakeLimit);
  if (auto left = ctx->Remaining(); left && *left < kClaudeWakeLimit) {
    expires = clock.Now().UTC().Add(*left);
  }
  guard.written();
  if (!writePrivateJSON(lease, ToGeneric(WakeLease{expires}))) {
    return 0;
  }
  while (!ctx->Done()) {
    auto answer = runHook(stateDir, "claude", in.SessionID, std::string(kOstrelWake), "", "",
                          false, clock);
    // A failed poll (a hook of the session holding the state lock, say) waits for the next tick.
    if (answer) {
      auto hso = answer->find("hookSpecificOutput");
      if (hso != answer->end() && hso->is_object()) {
        auto text = hso->find("additionalContext");
        if (text != hso->end() && text->is_string() && !text->get<std::string>().empty()) {
          out << text->get<std::string>() << '\n';
          out.flush();
          return out ? 2 : 0;
        }
      }
    }
    if (ctx->WaitFor(interval)) {
      break;
    }
  }
  return 0;
}

namespace {

int runClaudeWake(std::istream& in, std::ostream& err) {
  HookInput input;
  if (!Decode(readHookInput(in), input)) {
    return 0;
  }
  auto dir = environmentStateDirectory();
  if (!dir) {
    return 0;
  }
  StopSignalWatcher signals;
  auto ctx = Context::WithTimeout(Context::Background(), kClaudeWakeLimit);
  signals.Watch([ctx] { ctx->Cancel(); });
  int code = waitClaudeWake(ctx, *dir, kClaudeWakeInterval, err, input);
  signals.Finish();
  return code;
}

}  // namespace

int claudeWakeCommand(std::istream& in, std::ostream& err) {
  // An unexpected failure is nothing to deliver, like every other failure of the waiter.
  try {
    return runClaudeWake(in, err);
  } catch (const std::exception&) {
    return 0;
  }
}

bool claudeWakeArmed(const std::string& stateDir, const PluginConnection& rec,
                     const Clock& clock) {
  if (rec.HookHost != "claude" || !validateHookBinding("claude", rec.HookSessionID)) {
    return false;
  }
  const std::string lease = claudeWakeLease(stateDir, rec.HookSessionID);
  auto text = ReadFileBounded(lease, kMaxLeaseBytes);
  if (!text) {
    return false;
  }
  WakeLease held;
  if (!Decode(*text, held) || held.ExpiresAt <= clock.Now()) {
    return false;
  }
  LockFile probe;
  switch (probe.TryLock(lease)) {
    case LockFile::Result::kBusy:
      return true;
    case LockFile::Result::kAcquired:
      probe.Unlock();  // the waiter is gone
      return false;
    case LockFile::Result::kError:
      break;
  }
  return false;
}

}  // namespace ostrel::plugin
