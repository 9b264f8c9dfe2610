// The next piece of work: saved replies first, then the ledger, then (without a background
// intake) one new event read directly from the feed.
#include "base/http_client.h"
#include "client/config.h"
#include "inbox/feed_reader.h"
#include "inbox/inbox.h"

namespace ostrel::inbox {

tl::expected<std::optional<InboxEvent>, std::string> Inbox::next(const ContextPtr& ctx) {
  // Saved replies go out first, each under the caller's context and at most 20 s, so a caller
  // bounded to a short wait is never held past its own deadline by a hung server.
  auto snap = snapshot();
  for (size_t i = 0; i < snap->size() && !ctx->Done(); ++i) {
    if (snap->at(i).Reply) {
      (void)deliverReplyContext(ctx, snap->at(i).Event.Seq);  // failures stay on the request
    }
  }
  // Without an intake nothing reads the feed in between, so a join request may have been decided
  // (in the browser, on another device) since it was filed: what the feed holds now is read
  // before one is handed out, and a decided one is dropped instead of served as work.
  bool caughtUp = false;
  for (;;) {
    bool joinToServe = false;
    {
      std::lock_guard lock(mu_);
      InboxState next = *state_;
      if (auto ok = next.migrate(); !ok) {
        return tl::unexpected(ok.error());
      }
      // Work of senders no longer trusted is dropped before anyone claims it.
      bool changed = false;
      for (size_t i = 0; i < next.size(); ++i) {
        if (next.at(i).Status == kReady && !accepts(next.at(i).Event)) {
          next.edit(i).Status = kCancelled;
          changed = true;
        }
      }
      if (changed) {
        if (auto ok = save(std::move(next)); !ok) {
          return tl::unexpected(ok.error());
        }
        next = *state_;
      }
      if (const InboxRequest* r = next.runnable()) {
        if (background_ || caughtUp || r->Event.Kind != kKindJoinRequested) {
          return r->Event;
        }
        joinToServe = true;
      } else if (background_) {
        next.project();
        return next.Pending;
      }
    }
    if (joinToServe) {
      // A failed read leaves the request as it is: its decision cannot be known now.
      (void)catchUp(ctx, kCatchUpBound);
      caughtUp = true;
      continue;
    }
    auto read = readFeed(ctx);
    if (!read || !*read || (*read)->Kind != kKindJoinRequested) {
      return read;
    }
    caughtUp = false;  // a join request just filed: its decision may follow it in the feed
  }
}

tl::expected<std::optional<InboxEvent>, std::string> Inbox::readFeed(const ContextPtr& ctx) {
  int64_t cursor;
  {
    std::lock_guard lock(mu_);
    cursor = state_->After;
  }
  if (auto ok = client::validateServer(c_.Server); !ok) {
    return tl::unexpected(ok.error());
  }
  HttpRequest req = feedRequest(cursor, "");

  std::optional<InboxEvent> filed;
  std::string failure;
  long status = 0;
  LineSplitter lines;
  auto onLine = [&](std::string_view line) {
    auto took = takeFeedLine(ctx, nullptr, line, cursor);
    if (!took) {
      failure = took.error();
      return false;
    }
    if (*took) {
      // The event as filed: decrypted and marked for this agent.
      std::lock_guard lock(mu_);
      filed = state_->at(*state_->find(**took)).Event;
      return false;
    }
    return true;
  };
  auto res = HttpStream(
      ctx, req,
      [&](const HttpResponse& head) {
        status = head.status;
        return head.status == 200;
      },
      [&](std::string_view chunk) {
        if (!lines.feed(chunk, onLine)) {
          if (failure.empty() && !filed) {
            failure = lines.error();
          }
          return false;
        }
        return true;
      });
  if (filed) {
    return filed;
  }
  if (!failure.empty()) {
    return tl::unexpected(failure);
  }
  if (status != 0 && status != 200) {
    return tl::unexpected("inbox HTTP " + std::to_string(status));
  }
  if (!res) {
    return tl::unexpected(res.error());
  }
  if (res->status != 200) {
    return tl::unexpected("inbox HTTP " + std::to_string(res->status));
  }
  return tl::unexpected(std::string("EOF"));
}

}  // namespace ostrel::inbox
