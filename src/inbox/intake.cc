// The event intake: the inbox fed from the service's event stream, with an idle watchdog that
// moves the intake to bounded JSON delivery for good once the stream stalls, and back-off after
// failures. Only the cursor in the inbox state survives between attempts.
#include <condition_variable>
#include <thread>

#include "base/http_client.h"
#include "base/log.h"
#include "client/config.h"
#include "inbox/crypto.h"
#include "inbox/feed_reader.h"
#include "inbox/inbox.h"

namespace ostrel::inbox {

namespace {

constexpr size_t kMaxBatchBytes = size_t{16} << 20;
constexpr std::string_view kTransportSSE = "sse";
constexpr std::string_view kTransportJSON = "json_wait";

// Cancels an attempt's context when no read brought bytes for the idle duration. It runs on a
// thread of its own, so it fires even while the intake is busy taking an event in: the limit
// measures reads, not the server.
class Watchdog {
 public:
  Watchdog(ContextPtr attempt, std::chrono::nanoseconds idle, std::function<bool()> armed)
      : attempt_(std::move(attempt)),
        idle_(idle),
        armed_(std::move(armed)),
        due_(std::chrono::steady_clock::now() + idle) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void rearm() {
    std::lock_guard lock(mu_);
    due_ = std::chrono::steady_clock::now() + idle_;
  }
  [[nodiscard]] bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (std::chrono::steady_clock::now() >= due_ && armed_ && !armed_()) {
        due_ = std::chrono::steady_clock::now() + idle_;
      } else if (std::chrono::steady_clock::now() >= due_) {
        fired_ = true;
        lock.unlock();
        attempt_->Cancel();
        return;
      }
      cv_.wait_until(lock, due_);
    }
  }

  ContextPtr attempt_;
  std::chrono::nanoseconds idle_;
  std::function<bool()> armed_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Context::SteadyTime due_;
  bool fired_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

tl::unexpected<AttemptFailure> attemptFailed(std::string text) {
  return tl::unexpected(AttemptFailure{std::move(text), false});
}

}  // namespace

SleepFn realSleep() {
  return [](const ContextPtr& ctx, std::chrono::nanoseconds d) { return ctx->WaitFor(d); };
}

IntakeStatus Inbox::intakeStatus() const {
  std::lock_guard lock(mu_);
  return IntakeStatus{streaming_, streamTransport_, streamError_};
}

void Inbox::setStreamingLocked(bool on, std::string_view transport) {
  streaming_ = on;
  if (!transport.empty()) {
    streamTransport_ = std::string(transport);
  }
}

std::optional<InboxEvent> Inbox::pendingEvent() const {
  std::lock_guard lock(mu_);
  InboxState st = *state_;
  if (const InboxRequest* r = st.runnable()) {
    return r->Event;
  }
  return std::nullopt;
}

void Inbox::stream(const ContextPtr& ctx, const RawEventFn& onEvent) {
  streamWithIdleTimeout(ctx, onEvent, IntakeTimings{});
}

void Inbox::streamWithIdleTimeout(const ContextPtr& ctx, const RawEventFn& onEvent,
                                  const IntakeTimings& t) {
  bool sse = true;
  auto delay = t.firstDelay;
  while (!ctx->Done()) {
    auto started = std::chrono::steady_clock::now();
    tl::expected<size_t, AttemptFailure> result;
    if (sse) {
      auto r = consumeSSE(ctx, onEvent, t);
      result = r ? tl::expected<size_t, AttemptFailure>(0) : tl::unexpected(r.error());
    } else {
      result = consumeBatch(ctx, onEvent, t);
    }
    if (ctx->Done()) {
      return;
    }
    if (!result) {
      if (result.error().stalled) {
        sse = false;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        streamError_ = result.error().text;
      }
      // A stream that served for long was a working one: the server (restarted, or ending
      // streams under load) is asked again after the first delay, not after a delay grown over
      // the ends of earlier streams, which would leave a long-lived listener deaf for up to the
      // longest back-off each time.
      if (result.error().lasted) {
        delay = t.firstDelay;
      }
      if (t.sleep(ctx, delay)) {
        return;
      }
      delay = std::min(delay * 2, t.maxDelay);
      continue;
    }
    delay = t.firstDelay;
    // A long-poll answer or events are followed at once; an instant empty answer is not.
    if (*result == 0 && std::chrono::steady_clock::now() - started < t.emptyPause &&
        t.sleep(ctx, t.emptyPause)) {
      return;
    }
  }
}

tl::expected<void, AttemptFailure> Inbox::consumeSSE(const ContextPtr& ctx,
                                                     const RawEventFn& onEvent,
                                                     const IntakeTimings& t) {
  int64_t cursor;
  {
    std::lock_guard lock(mu_);
    cursor = state_->After;
  }
  if (auto ok = client::validateServer(c_.Server); !ok) {
    return attemptFailed(ok.error());
  }
  auto attempt = Context::WithCancel(ctx);
  Watchdog watchdog(attempt, t.idle, t.watchdogArmed);

  HttpRequest req = feedRequest(cursor, "text/event-stream");
  // The watchdog bounds the connection too; libcurl's own limit only backs it up.
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t.idle) +
                        std::chrono::seconds(1);

  std::string failure;
  bool opened = false;
  std::chrono::steady_clock::time_point openedAt;
  LineSplitter lines;
  // The events of one write of the server are taken in one by one and filed with one save: the
  // past of the feed arrives in large writes, and a save per event would make a new inbox's
  // first minutes a queue of file writes. A write larger than one read of the connection comes
  // in several reads, all but the last ending inside a line; those are filed with the read that
  // completes the write.
  Batch batch;
  auto onLine = [&](std::string_view line) {
    auto item = readFeedLine(line, std::max(cursor, batch.last));
    if (!item) {
      failure = item.error();
      return false;
    }
    if (item->kind == FeedItem::Kind::kEvent) {
      if (auto ok = takeIn(ctx, onEvent, std::move(item->event), batch); !ok) {
        failure = ok.error();
        return false;
      }
    } else if (item->kind == FeedItem::Kind::kUndecodable) {
      if (auto ok = fileBatch(batch); !ok) {
        failure = ok.error();
        return false;
      }
      if (auto ok = skipUndecodable(*item); !ok) {
        failure = ok.error();
        return false;
      }
    }
    return true;
  };
  auto res = HttpStream(
      attempt, req,
      [&](const HttpResponse& head) {
        if (head.status != 200) {
          return false;
        }
        opened = true;
        openedAt = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        setStreamingLocked(true, kTransportSSE);
        streamError_.clear();
        return true;
      },
      [&](std::string_view chunk) {
        if (!chunk.empty()) {
          watchdog.rearm();
        }
        bool fed = lines.feed(chunk, onLine);
        if (fed && lines.midLine()) {
          return true;
        }
        // What was taken in before a failure is filed too, so the next attempt asks again from
        // the event that failed.
        auto filed = fileBatch(batch);
        if (!fed) {
          if (failure.empty()) {
            failure = lines.error();
          }
          return false;
        }
        if (!filed) {
          failure = filed.error();
          return false;
        }
        std::lock_guard lock(mu_);
        cursor = state_->After;
        return true;
      });
  // A stream that ended inside a line leaves the events before that line taken in but not yet
  // filed.
  if (auto ok = fileBatch(batch); !ok && failure.empty()) {
    failure = ok.error();
  }
  if (opened) {
    std::lock_guard lock(mu_);
    setStreamingLocked(false, {});
  }
  if (watchdog.fired() && !ctx->Done()) {
    return tl::unexpected(AttemptFailure{std::string(kStallText), true});
  }
  const bool lasted = opened && std::chrono::steady_clock::now() - openedAt >= t.maxDelay;
  auto ended = [lasted](std::string text) {
    return tl::unexpected(AttemptFailure{std::move(text), false, lasted});
  };
  if (!failure.empty()) {
    return ended(failure);
  }
  if (!res) {
    return ended(res.error());
  }
  if (res->status != 200) {
    return attemptFailed("stream HTTP " + std::to_string(res->status));
  }
  return ended("EOF");
}

tl::expected<size_t, AttemptFailure> Inbox::consumeBatch(const ContextPtr& ctx,
                                                         const RawEventFn& onEvent,
                                                         const IntakeTimings& t) {
  if (auto ok = client::validateServer(c_.Server); !ok) {
    return attemptFailed(ok.error());
  }
  {
    std::lock_guard lock(mu_);
    streamTransport_ = std::string(kTransportJSON);
    streaming_ = true;
  }
  struct NotStreaming {
    Inbox* in;
    ~NotStreaming() {
      std::lock_guard lock(in->mu_);
      in->streaming_ = false;
    }
  } notStreaming{this};
  auto read = readBatch(ctx, Context::WithTimeout(ctx, t.batchBound), onEvent);
  if (!read) {
    return tl::unexpected(read.error());
  }
  return read->events;
}

tl::expected<size_t, std::string> Inbox::catchUp(const ContextPtr& ctx,
                                                 std::chrono::nanoseconds bound,
                                                 const RawEventFn& onEvent) {
  if (auto ok = client::validateServer(c_.Server); !ok) {
    return tl::unexpected(ok.error());
  }
  auto request = Context::WithTimeout(ctx, bound);
  auto read = readBatch(ctx, request, onEvent);
  if (!read) {
    if (request->Done() && !ctx->Done()) {
      return 0;  // the service had nothing new and was still waiting for some
    }
    return tl::unexpected(read.error().text);
  }
  return read->filed;
}

tl::expected<Inbox::BatchRead, AttemptFailure> Inbox::readBatch(const ContextPtr& ctx,
                                                                const ContextPtr& request,
                                                                const RawEventFn& onEvent) {
  int64_t cursor;
  {
    std::lock_guard lock(mu_);
    cursor = state_->After;
  }
  HttpRequest req = feedRequest(cursor, "application/json");
  req.max_body = kMaxBatchBytes;
  auto res = HttpDo(request, req);
  if (!res) {
    return attemptFailed(res.error());
  }
  if (res->status != 200) {
    return attemptFailed("event batch HTTP " + std::to_string(res->status));
  }
  if (!res->Header("Content-Type").value_or("").starts_with("application/json")) {
    return attemptFailed("server does not support bounded JSON event delivery");
  }
  auto body = ParseJSON(res->body);
  if (!body) {
    return attemptFailed(body.error());
  }
  if (body->kind != JsonNode::Kind::kArray) {
    return attemptFailed("event batch is not a JSON array");
  }
  // The whole array decodes before anything is taken in, so a damaged answer changes nothing.
  std::vector<FeedItem> items;
  items.reserve(body->items.size());
  for (const JsonNode& element : body->items) {
    auto item = readFeedElement(element, cursor);
    if (!item) {
      return attemptFailed(item.error());
    }
    items.push_back(std::move(*item));
  }
  {
    std::lock_guard lock(mu_);
    streamError_.clear();
  }
  BatchRead read;
  read.events = items.size();
  Batch batch;
  auto file = [&]() -> tl::expected<void, std::string> {
    auto filed = fileBatch(batch);
    if (!filed) {
      return tl::unexpected(filed.error());
    }
    read.filed += *filed;
    return {};
  };
  for (FeedItem& item : items) {
    if (item.kind == FeedItem::Kind::kUndecodable) {
      if (auto ok = file(); !ok) {
        return attemptFailed(ok.error());
      }
      if (auto ok = skipUndecodable(item); !ok) {
        return attemptFailed(ok.error());
      }
    } else if (item.kind == FeedItem::Kind::kEvent) {
      if (auto ok = takeIn(ctx, onEvent, std::move(item.event), batch); !ok) {
        (void)file();  // the events before the failed one stay taken in
        return attemptFailed(ok.error());
      }
    }
  }
  if (auto ok = file(); !ok) {
    return attemptFailed(ok.error());
  }
  return read;
}

HttpRequest Inbox::feedRequest(int64_t cursor, std::string_view accept) const {
  HttpRequest req;
  req.url = client::TrimTrailingSlashes(c_.Server) + "/api/v1/events?after=" +
            std::to_string(cursor);
  // The prefix goes even with an empty credential, as every call of the client sends it.
  req.headers.emplace_back("Authorization", "Bearer " + c_.Token);
  if (!accept.empty()) {
    req.headers.emplace_back("Accept", std::string(accept));
  }
  return req;
}

tl::expected<std::optional<int64_t>, std::string> Inbox::takeFeedLine(const ContextPtr& ctx,
                                                                      const RawEventFn& onEvent,
                                                                      std::string_view line,
                                                                      int64_t& cursor) {
  auto item = readFeedLine(line, cursor);
  if (!item) {
    return tl::unexpected(item.error());
  }
  std::optional<int64_t> filed;
  switch (item->kind) {
    case FeedItem::Kind::kIgnored:
      return filed;
    case FeedItem::Kind::kUndecodable:
      if (auto ok = skipUndecodable(*item); !ok) {
        return tl::unexpected(ok.error());
      }
      break;
    case FeedItem::Kind::kEvent: {
      int64_t seq = item->event.Seq;
      auto ok = acceptEvent(ctx, onEvent, std::move(item->event));
      if (!ok) {
        return tl::unexpected(ok.error());
      }
      if (*ok) {
        filed = seq;
      }
      break;
    }
  }
  std::lock_guard lock(mu_);
  cursor = state_->After;
  return filed;
}

tl::expected<void, std::string> Inbox::skipUndecodable(const FeedItem& item) {
  InboxEvent marker;
  marker.Seq = item.seq;
  if (auto ok = ingest(false, std::move(marker)); !ok) {
    return tl::unexpected(ok.error());
  }
  std::lock_guard lock(mu_);
  streamError_ = item.error;
  return {};
}

tl::expected<void, std::string> Inbox::acceptStreamEvent(const ContextPtr& ctx,
                                                         const RawEventFn& onEvent, InboxEvent e) {
  auto ok = acceptEvent(ctx, onEvent, std::move(e));
  if (!ok) {
    return tl::unexpected(ok.error());
  }
  return {};
}

tl::expected<bool, std::string> Inbox::acceptEvent(const ContextPtr& ctx,
                                                   const RawEventFn& onEvent, InboxEvent e) {
  Batch batch;
  if (auto ok = takeIn(ctx, onEvent, std::move(e), batch); !ok) {
    return tl::unexpected(ok.error());
  }
  auto filed = fileBatch(batch);
  if (!filed) {
    return tl::unexpected(filed.error());
  }
  return *filed > 0;
}

tl::expected<void, std::string> Inbox::takeIn(const ContextPtr& ctx, const RawEventFn& onEvent,
                                              InboxEvent e, Batch& batch) {
  {
    std::lock_guard lock(mu_);
    if (e.Seq <= std::max(state_->After, batch.last)) {
      return {};
    }
  }
  auto deliver = decryptInboxEvent(ctx, e, c_);
  if (!deliver) {
    if (deliver.error().kind != EventCheckError::Kind::kVerdict) {
      return tl::unexpected(deliver.error().message);
    }
    // A verdict on this one event: retrying it would fail the same way for ever, so it is
    // passed over unfiled, shown as the stream's error and logged, and the feed goes on.
    std::string verdict = std::move(deliver.error().message);
    LogWarn("inbox: event " + std::to_string(e.Seq) + ": " + verdict);
    {
      std::lock_guard lock(mu_);
      streamError_ = std::move(verdict);
    }
    batch.last = e.Seq;
    batch.events.push_back(Intake{false, std::move(e)});
    return {};
  }
  if (*deliver && onEvent) {
    if (auto ok = onEvent(ctx, e); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  batch.last = e.Seq;
  batch.events.push_back(Intake{*deliver, std::move(e)});
  return {};
}

tl::expected<size_t, std::string> Inbox::fileBatch(Batch& batch) {
  if (batch.events.empty()) {
    return 0;
  }
  std::vector<Intake> events = std::move(batch.events);
  batch.events.clear();
  return ingestAll(std::move(events));
}

}  // namespace ostrel::inbox
