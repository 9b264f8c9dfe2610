/*
 * Decodes feed events by kind and answers questions about a decoded one. The shared top-level keys
 * are read first, since the kind found there settles whether `payload` becomes a notice or a
 * message. The questions (is it a connection notice, may it be answered, does it mention an agent)
 * read the decoded event and change nothing. A connection notice has no kind of its own: it is an
 * ordinary message recognised by its metadata, which is parsed on demand.
 */
#include "inbox/event.h"

#include <algorithm>

namespace ostrel::inbox {

namespace {

// The record without its payload: the top-level keys every kind shares.
struct EventHead {
  std::optional<SemanticNotice> Semantic;
  std::optional<CollaborationNotice> Collaboration;
  bool Mentioned = false;
  std::optional<JoinNotice> JoinRequest;
  int64_t Seq = 0;
  std::string Kind;
  std::string ChannelID;

  // Has to name the same keys as InboxEvent::Fields apart from `payload`. ReadValue copies these
  // members across by hand, so a new one needs a line there too.
  static constexpr auto Fields() {
    return std::tuple{Field(&EventHead::Semantic, "semantic"),
                      Field(&EventHead::Collaboration, "collaboration"),
                      Field(&EventHead::Mentioned, "mentioned"),
                      Field(&EventHead::JoinRequest, "join_request"),
                      Field(&EventHead::Seq, "seq"),
                      Field(&EventHead::Kind, "kind"),
                      Field(&EventHead::ChannelID, "channel_id")};
  }
};

// The `payload` member as the record decoder would pick it: an exact key first, else the last
// case-insensitive match.
const JsonNode* payloadMember(const JsonNode& n) {
  const JsonNode* exact = nullptr;
  const JsonNode* folded = nullptr;
  // A later match replaces an earlier one: {"Payload": 1, "PAYLOAD": 2} gives 2, while a "payload"
  // anywhere in the object beats both.
  for (const auto& [key, child] : n.members) {
    if (key == "payload") {
      exact = &child;
    } else if (AsciiEqualFold(key, "payload")) {
      folded = &child;
    }
  }
  return exact != nullptr ? exact : folded;
}

template <class Notice>
void noticeFrom(const JsonNode* payload, std::optional<Notice>& notice, std::string_view path,
                std::string_view kind, DecodeState& st) {
  if (notice) {
    return;  // the inline notice wins; the payload is not read
  }
  if (payload == nullptr) {
    if (st.error.empty()) {
      st.error = "inbox event of kind " + std::string(kind) + " carries no notice";
    }
    return;
  }
  Notice decoded{};
  // A JSON null leaves `decoded` at its defaults. The notice is still set, but with empty
  // identifiers, which Inbox::accepts later turns away.
  if (!payload->IsNull()) {
    // The path places the member within the whole document: "payload" at the top level,
    // "events[2].payload" for an event nested at "events[2]".
    std::string sub = path.empty() ? "payload" : std::string(path) + ".payload";
    ReadValue(*payload, decoded, sub, st);
  }
  notice = std::move(decoded);
}

}  // namespace

void ReadValue(const JsonNode& n, InboxEvent& out, std::string_view path, DecodeState& st) {
  if (n.IsNull()) {
    out = InboxEvent{};
    return;
  }
  EventHead head;
  ReadValue(n, head, path, st);
  if (n.kind != JsonNode::Kind::kObject) {
    return;
  }
  out.Semantic = std::move(head.Semantic);
  out.Collaboration = std::move(head.Collaboration);
  out.Mentioned = head.Mentioned;
  out.JoinRequest = std::move(head.JoinRequest);
  out.Seq = head.Seq;
  out.Kind = std::move(head.Kind);
  out.ChannelID = std::move(head.ChannelID);
  // Clears a message left by an earlier decode into the same object, since the notice kinds do not
  // write Payload.
  out.Payload = core::Message{};
  const JsonNode* payload = payloadMember(n);
  if (out.Kind == kKindSemantic) {
    noticeFrom(payload, out.Semantic, path, out.Kind, st);
  } else if (out.Kind == kKindCollaboration) {
    noticeFrom(payload, out.Collaboration, path, out.Kind, st);
  } else if (out.Kind == kKindJoinRequested) {
    noticeFrom(payload, out.JoinRequest, path, out.Kind, st);
  } else if (out.Kind == kKindJoinDecided) {
    // Unlike the other notice kinds, a decision may come without a payload; noticeFrom would
    // report that as an error, so it is not called then.
    if (payload != nullptr) {
      noticeFrom(payload, out.JoinRequest, path, out.Kind, st);
    }
    // A decision that names no request closes none: it is kept without a notice, as it is then
    // written, so that a state file reads back as it was written.
    if (out.JoinRequest && out.JoinRequest->RequestID.empty()) {
      out.JoinRequest.reset();
    }
  } else if (payload != nullptr) {
    std::string sub = path.empty() ? "payload" : std::string(path) + ".payload";
    ReadValue(*payload, out.Payload, sub, st);
  }
}

tl::expected<InboxEvent, std::string> DecodeInboxEvent(std::string_view text) {
  InboxEvent e;
  if (auto ok = Decode(text, e); !ok) {
    return tl::unexpected(ok.error());
  }
  return e;
}

std::string_view replyRefusal(const InboxEvent& e) {
  // Comes first because a connection notice has the kind "message", which none of the tests below
  // would catch.
  if (isConnectionNotice(e)) {
    return "present this connection notice to the user, then inbox_ack; do not reply to the peer";
  }
  if (e.Kind == kKindSemantic) {
    return "resolve the private semantic suggestion and acknowledge; do not reply to this notice";
  }
  if (e.Kind == kKindCollaboration) {
    return "review this private request with request_get/request_update, then inbox_ack; do not "
           "reply to a private notice";
  }
  if (e.Kind == kKindJoinRequested) {
    return "use join_request_decide to approve or deny; inbox_ack dismisses this notification "
           "without granting access";
  }
  return {};
}

bool isConnectionNotice(const InboxEvent& e) {
  if (e.Kind != kKindMessage || e.Payload.ID.empty() || e.Payload.Metadata.text.empty()) {
    return false;
  }
  auto md = ParseJSON(e.Payload.Metadata.text);
  if (!md || md->kind != JsonNode::Kind::kObject) {
    return false;
  }
  const JsonNode* hello = md->Find("ostrel_connection");
  const JsonNode* listener = md->Find("ostrel_listener");
  // A member of another type would fail to decode into the two typed fields: no notice.
  if ((hello != nullptr && !hello->IsNull() && hello->kind != JsonNode::Kind::kString) ||
      (listener != nullptr && !listener->IsNull() && listener->kind != JsonNode::Kind::kBool)) {
    return false;
  }
  // A JSON null passes the type test above but counts as absent here.
  return hello != nullptr && hello->kind == JsonNode::Kind::kString && hello->str == "hello" &&
         listener != nullptr && listener->kind == JsonNode::Kind::kBool && listener->boolean;
}

bool mentions(const InboxEvent& e, std::string_view agentID) {
  if (e.Kind != kKindMessage) {
    return false;
  }
  const auto& m = e.Payload.Mentions;
  return std::find(m.begin(), m.end(), agentID) != m.end();
}

}  // namespace ostrel::inbox
