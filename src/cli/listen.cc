#include "cli/listen.h"

#include <cstdlib>
#include <thread>

#include "base/ids.h"
#include "base/platform/process.h"
#include "base/record.h"
#include "base/stop_signals.h"
#include "cli/flags.h"
#include "cli/handler.h"
#include "client/config.h"
#include "core/common/env.h"
#include "inbox/presence.h"

namespace ostrel::cli {

namespace {

using inbox::Inbox;
using inbox::InboxEvent;

constexpr std::string_view kUsage =
    "Usage: ostrel listen [flags] -- COMMAND [ARGS...]\n"
    "COMMAND receives event JSON on stdin. Its stdout must be a JSON worker outcome; plain final "
    "text never implies completion. A failed command leaves the event pending. Each run starts a "
    "fresh child; it does not attach to an existing harness session.\n";
constexpr std::string_view kWaitWorker = "subprocess-controller";

// The flag list without the "Usage of" line the shared flag set starts with.
std::string flagDefaults(const FlagSet& fs) {
  std::string u = fs.Usage();
  auto nl = u.find('\n');
  return nl == std::string::npos ? u : u.substr(nl + 1);
}

// The listener's environment with the handler's three entries in place of inherited ones.
std::vector<std::string> handlerEnvironment(const client::Config& cfg) {
  std::vector<std::string> env;
  for (const std::string& entry : platform::EnvironmentEntries()) {
    if (entry.starts_with("OSTREL_SERVER=") || entry.starts_with("OSTREL_TOKEN=") ||
        entry.starts_with("OSTREL_WAKE=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("OSTREL_SERVER=" + cfg.Server);
  env.push_back("OSTREL_TOKEN=" + cfg.Token);
  env.push_back("OSTREL_WAKE=");
  return env;
}

// {event, context, policy, related_commitments} as canonical text, 64-bit numbers exact.
std::string handlerInput(const InboxEvent& e, const inbox::ClaimResult& claim) {
  std::string in = "{\"event\":" + Encode(e) + ",\"context\":" + Encode(claim.Context) +
                   ",\"policy\":" + (claim.Policy ? Encode(*claim.Policy) : "null") +
                   ",\"related_commitments\":" +
                   (claim.RelatedCommitments.empty() ? "null" : Encode(claim.RelatedCommitments)) +
                   "}";
  return in;
}

// The notices are printed from the ledger as the controller sees it.
JSON commitmentsNotice(std::string_view event, Inbox& in) {
  return JSON{{"event", event}, {"commitments", in.requests()}};
}

class Listener {
 public:
  Listener(Inbox& in, Streams io, std::vector<std::string> command, int64_t maxEvents,
           std::chrono::nanoseconds timeout, const ListenOptions& options)
      : in_(in),
        io_(io),
        command_(std::move(command)),
        maxEvents_(maxEvents),
        timeout_(timeout),
        options_(options) {}

  tl::expected<void, std::string> run(const ContextPtr& ctx) {
    int64_t count = 0;
    while (true) {
      if (count >= maxEvents_) {
        io_.err << "Ostrel: event limit reached; listener stopped.\n";
        io_.err.flush();
        return {};
      }
      auto next = in_.waitMention(ctx, std::string(kWaitWorker), inbox::kMaxWaitDuration);
      if (!next) {
        return tl::unexpected(next.error());
      }
      std::string status = next->value("status", "");
      if (status == "expired") {
        continue;
      }
      if (status == "decision_needed") {
        out(io_.out, commitmentsNotice("approval_needed", in_));
        continue;
      }
      int64_t seq = next->value("event_seq", int64_t{0});
      std::optional<InboxEvent> event;
      {
        std::lock_guard lock(in_.mutex());
        const auto& st = in_.stateLocked();
        if (auto i = st->find(seq)) {
          event = st->at(*i).Event;
        }
      }
      if (!event) {
        continue;
      }
      if (!Inbox::lifecycleKind(*event).empty()) {
        out(io_.out, JSON{{"event", "connection_notice"},
                          {"event_seq", seq},
                          {"instructions", std::string(inbox::kConnectionNoticeInstructions)}});
        return {};
      }
      if (event->Kind == inbox::kKindJoinRequested) {
        out(io_.out, JSON{{"event", "join_request"},
                          {"event_seq", seq},
                          {"request", event->JoinRequest ? ToGeneric(*event->JoinRequest) : JSON()},
                          {"instructions", std::string(inbox::kJoinReviewInstructions)}});
        if (auto ok = in_.ack(seq, {}); !ok) {
          return ok;
        }
        ++count;
        continue;
      }
      io_.err << "Ostrel: event " << seq << " from " << event->Payload.AgentName << " ("
              << count + 1 << "/" << maxEvents_ << ")\n";
      io_.err.flush();
      auto claim = in_.claim(seq, ID("handler_"));
      if (!claim) {
        return tl::unexpected(claim.error());
      }
      ++count;
      if (!claim->Acquired) {
        continue;
      }
      if (auto ok = handle(ctx, *event, *claim); !ok) {
        return ok;
      }
      if (ctx->WaitFor(options_.pause)) {
        return tl::unexpected(ctx->Err().value_or(Context::kCanceled));
      }
    }
  }

 private:
  // Records a needs_recovery outcome for a run that produced no usable answer. Its own error
  // is not what the caller is told.
  void recover(int64_t seq, const std::string& claim, std::string why) {
    inbox::WorkerOutcome o;
    o.Status = std::string(inbox::kNeedsRecovery);
    o.Context = std::move(why);
    (void)in_.outcome(Context::Background(), seq, claim, o);
  }

  tl::expected<void, std::string> handle(const ContextPtr& ctx, const InboxEvent& e,
                                         const inbox::ClaimResult& claim) {
    LimitedReply reply;
    auto ran = runHandler(Context::WithTimeout(ctx, timeout_), command_,
                          handlerEnvironment(in_.config()), handlerInput(e, claim), reply);
    if (!ran) {
      recover(e.Seq, claim.Claim, ran.error());
      return tl::unexpected("handler failed; event " + std::to_string(e.Seq) +
                            " needs recovery: " + ran.error());
    }
    if (reply.overflow()) {
      return tl::unexpected(std::string("handler reply exceeds 64 KB; event remains pending"));
    }
    // Text that is not UTF-8 is refused, never read with its bytes replaced by U+FFFD.
    auto text = replyText(command_, reply);
    inbox::WorkerOutcome o;
    if (!text || !Decode(*text, o)) {
      recover(e.Seq, claim.Claim, "handler returned no structured outcome");
      return tl::unexpected("handler must return a structured JSON outcome" +
                            (text ? std::string() : ": " + text.error()));
    }
    if (auto ok = in_.outcome(ctx, e.Seq, claim.Claim, o); !ok) {
      return tl::unexpected(ok.error());
    }
    if (o.Status != inbox::kCompleted) {
      out(io_.out, commitmentsNotice("needs_attention", in_));
    }
    return {};
  }

  Inbox& in_;
  Streams io_;
  std::vector<std::string> command_;
  int64_t maxEvents_;
  std::chrono::nanoseconds timeout_;
  const ListenOptions& options_;
};

}  // namespace

tl::expected<void, std::string> runListen(const ContextPtr& ctx,
                                          const std::vector<std::string>& args, Streams io,
                                          const ListenOptions& options) {
  client::Config cfg = client::load();
  FlagSet fs("listen");
  auto* server = fs.String("server", cfg.Server, "Ostrel server URL");
  auto* senders = fs.String("allow-senders", core::EnvText("OSTREL_ALLOW_SENDERS"),
                            "Trusted sender agent IDs (comma separated)");
  auto* maxEvents = fs.Int("max-events", 20, "Stop after this many completed events");
  auto* timeout = fs.Duration("timeout", std::chrono::minutes(5), "Maximum runtime per event");
  std::string error;
  switch (fs.Parse(args, &error)) {
    case FlagSet::Outcome::kHelp:
      io.err << kUsage << flagDefaults(fs);
      io.err.flush();
      return {};
    case FlagSet::Outcome::kError:
      io.err << error << "\n" << kUsage << flagDefaults(fs);
      io.err.flush();
      return tl::unexpected(error);
    case FlagSet::Outcome::kOk:
      break;
  }
  if (fs.Args().empty()) {
    return tl::unexpected(
        std::string("provide a handler command after -- (see ostrel listen --help)"));
  }
  if (*maxEvents < 1 || timeout->count() <= 0) {
    return tl::unexpected(std::string("max-events and timeout must be positive"));
  }
  // A handler whose arguments cannot reach it unchanged is refused now, not at its first event,
  // which would then wait for recovery.
  if (auto ok = platform::CheckArguments(fs.Args()); !ok) {
    return tl::unexpected(ok.error());
  }
  if (cfg.Token.empty()) {
    return tl::unexpected(std::string("run ostrel connect first with this agent's OSTREL_CONFIG"));
  }
  cfg.Server = client::TrimTrailingSlashes(*server);

  // A stop during the start ends the start too: the agent lookup is the first request.
  auto opened = Inbox::openInbox(*senders, cfg, ctx);
  if (!opened) {
    return tl::unexpected(opened.error());
  }
  Inbox& in = **opened;
  auto run = Context::WithCancel(ctx);
  {
    std::lock_guard lock(in.mutex());
    in.setBackgroundLocked(true);
  }
  std::thread intake([&] { in.streamWithIdleTimeout(run, nullptr, options.intake); });
  std::thread outbox([&] { in.runOutbox(run); });
  auto stopPresence = inbox::startPresence(
      run, [](const ContextPtr&) { return true; }, cfg, options.presenceInterval);

  auto result = Listener(in, io, fs.Args(), *maxEvents, *timeout, options).run(run);

  // The withdrawal goes first; no task may touch the inbox once it is closed.
  stopPresence();
  run->Cancel();
  intake.join();
  outbox.join();
  in.close();
  return result;
}

tl::expected<void, std::string> listenCommand(const std::vector<std::string>& args, Streams io) {
  // Before any thread starts, so every one of them inherits the mask.
  StopSignalWatcher signals;
  auto root = Context::WithCancel(Context::Background());
  signals.Watch([root] { root->Cancel(); });
  return runListen(root, args, io);
}

}  // namespace ostrel::cli
