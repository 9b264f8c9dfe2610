// Replies: saved first, then posted as a reply to the message they answer under a key made of
// the agent and the event, so every retry is the same send and the service keeps one message.
#include "base/record.h"
#include "client/rest.h"
#include "core/messages/message.h"
#include "inbox/inbox.h"

namespace ostrel::inbox {

tl::expected<std::optional<JSON>, std::string> Inbox::reply(
    const ContextPtr& ctx, int64_t seq, std::string_view text,
    const std::vector<std::string>& tokens) {
  {
    std::lock_guard lock(mu_);
    auto i = state_->find(seq);
    if (!i) {
      return tl::unexpected(std::string("no matching pending event"));
    }
    const InboxRequest& r = state_->at(*i);
    // A declined request is as finished as a completed one: its decline already went out, and
    // a later reply would speak against the user's decision.
    if (r.Status == kCompleted || r.Status == kDeclined) {
      return JSON{{"acknowledged", seq}};
    }
    if (auto ok = checkRequestClaim(r, tokens); !ok) {
      return tl::unexpected(ok.error());
    }
    if (auto refusal = replyRefusal(r.Event); !refusal.empty()) {
      return tl::unexpected(std::string(refusal));
    }
    if (!r.Reply) {
      if (!notBlank(text) || text.size() > kMaxReplyBytes) {
        return tl::unexpected(std::string("reply must contain 1 to 65536 bytes"));
      }
      InboxState next = *state_;  // the live state is normalized already
      InboxRequest& w = next.edit(*next.find(seq));
      w.Reply = std::string(text);
      w.Status = kReplyPending;
      if (auto ok = save(std::move(next)); !ok) {
        return tl::unexpected(ok.error());
      }
    }
  }
  return deliverReplyContext(ctx, seq);
}

tl::expected<std::optional<JSON>, std::string> Inbox::deliverReplyContext(const ContextPtr& ctx,
                                                                          int64_t seq) {
  std::lock_guard deliveries(replyMu_);
  core::SendInput in;
  {
    std::lock_guard lock(mu_);
    auto i = state_->find(seq);
    if (!i || !state_->at(*i).Reply) {
      return std::nullopt;
    }
    const InboxRequest& r = state_->at(*i);
    in.ChannelID = r.Event.ChannelID;
    in.Text = *r.Reply;
    in.Metadata.text = R"({"ostrel_listener":true})";
    in.ReplyTo = r.Event.Payload.ID;
    in.IdempotencyKey = "listen_" + agent_ + "_" + std::to_string(seq);
  }
  auto sendCtx = Context::WithTimeout(ctx, kReplyDeliveryTimeout);
  auto sent = client::callContext(sendCtx, "POST", "/messages", ToGeneric(in), c_);
  std::lock_guard lock(mu_);
  if (!sent) {
    InboxState next = *state_;  // the live state is normalized already
    auto i = next.find(seq);
    if (i && next.at(*i).Reply && next.at(*i).DeliveryError.empty()) {
      next.edit(*i).DeliveryError =
          "Saved reply delivery failed; automatic idempotent retry is pending";
      (void)save(std::move(next));  // the send error is what the caller needs
    }
    return tl::unexpected(sent.error());
  }
  if (auto ok = ackLocked(seq); !ok) {
    return tl::unexpected(ok.error());
  }
  return std::optional<JSON>(std::move(*sent));
}

}  // namespace ostrel::inbox
