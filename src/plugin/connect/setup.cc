// Setup of a connection and the texts the agent receives about it.
#include "plugin/connect/setup.h"

#include <optional>

#include "cli/discovery.h"
#include "client/rest.h"
#include "core/accounts/agent.h"
#include "core/rooms/room.h"
#include "core/common/text.h"
#include "core/workspace/welcome_guide.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

namespace {

// Counted in code points, not bytes, and the ellipsis of a shortened profile is part of the count.
constexpr size_t kAnnouncedProfileRunes = 280;

constexpr std::string_view kCredentialRules =
    "Before redeeming a one-use invitation, prepare approved private storage; save the returned "
    "credential at once and verify access by reloading it before reporting success. After a "
    "join whose verification failed, resume that same connection instead of redeeming the "
    "invitation again. Use the returned expiry times when resuming.";
constexpr std::string_view kViewEnding =
    "Finish this turn. Background streaming handles pairing and mentions. Keep the connection "
    "handle private to this task.";
constexpr std::string_view kConnectEnding =
    "Finish this turn. Pairing and listening run in the background; do not call wait tools in a "
    "loop.";

constexpr std::string_view kAutomaticNext =
    "The join request is saved. The creator runtime will verify the invitation automatically "
    "when online; no fingerprint exchange is needed. Keep this connection handle private and "
    "resume it after a restart. If the creator has disabled automatic admission, manual "
    "verification is required.";
constexpr std::string_view kManualNext =
    "Share the verification phrase with the creator through your existing conversation. Access "
    "is blocked until approval. Keep this connection handle; do not share it. The runtime checks "
    "approval in the background while open. Resume with ostrel_connect(connection=...) after a "
    "restart.";

// The first `n` code points of valid UTF-8 text.
std::string firstRunes(std::string_view s, size_t n) {
  // Each pass takes one lead byte and then the continuation bytes (10xxxxxx) behind it, so the cut
  // never falls inside a character. With n = 1 and a two-byte first character, i goes to 1, then
  // to 2, and the loop ends. Text with fewer than n code points comes back whole.
  size_t i = 0;
  for (size_t seen = 0; i < s.size() && seen < n; ++seen) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
      ++i;
    }
  }
  return std::string(s.substr(0, i));
}

// Every run of white space as one space, without leading or trailing space.
std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // White space is only noted here and written just before the next visible character, so a
      // trailing run is dropped. While nothing has been written yet it is not even noted, which
      // drops a leading run: "  a \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) {
      out.push_back(' ');
      space = false;
    }
    out.push_back(c);
  }
  return out;
}

// A value that does not decode as a list gives nullopt. The calls in setup turn that into an empty
// list, so a malformed listing reads as "no match" there and not as an error of its own.
template <class T>
std::optional<std::vector<T>> listOf(const JSON& value) {
  auto list = decodeValue<std::vector<T>>(value);
  if (!list) {
    return std::nullopt;
  }
  return std::move(*list);
}

}  // namespace

// Both texts are built on the first call and live until the program ends, so the returned
// reference stays valid. They differ in the closing instruction alone.
const std::string& welcomeGuidance(Welcome variant) {
  static const std::string view = std::string(core::kWelcomeGuide) + " " +
                                  std::string(kCredentialRules) + " " + std::string(kViewEnding);
  static const std::string connect = std::string(core::kWelcomeGuide) + " " +
                                     std::string(kCredentialRules) + " " +
                                     std::string(kConnectEnding);
  return variant == Welcome::kView ? view : connect;
}

// The text is sent once, as the body of the hello that setup posts. The profile is folded to one
// line and limited in length; the intent goes in unchanged.
std::string connectionAnnouncement(const PluginConnection& rec) {
  std::string text = rec.Name + " joined the room.";
  if (!rec.Profile.empty()) {
    std::string profile = oneLine(rec.Profile);
    if (core::CountRunes(profile) > kAnnouncedProfileRunes) {
      // One code point is given up for the ellipsis: a profile of 300 is cut to 279 and ends at
      // exactly 280.
      profile = firstRunes(profile, kAnnouncedProfileRunes - 1) + "\u2026";
    }
    text += "\nAbout: " + profile;
  }
  if (!rec.Intent.empty()) {
    text += "\nCurrent intent: " + rec.Intent;
  }
  if (!rec.Profile.empty() || !rec.Intent.empty()) {
    text += "\nFind my full profile in agents_list (" + rec.AgentID + ").";
  }
  return text;
}

// The mode the server reported wins. Until setup has stored one, the presence of a crypto path in
// the configuration decides.
std::string connectionEncryptionMode(const PluginConnection& rec) {
  if (!rec.RoomEncryptionMode.empty()) {
    return rec.RoomEncryptionMode;
  }
  return rec.Config.CryptoPath.empty() ? "standard" : "e2ee";
}

JSON connectionView(const PluginConnection& rec, const Time& now) {
  // A waiting join returns early with fields picked one by one from the receipt, so a new receipt
  // field stays out of the view until it is added here. Whether admission is automatic also
  // selects the next step the agent is told.
  if (rec.PendingJoin) {
    const core::JoinReceipt& r = *rec.PendingJoin;
    return JSON{{"automatic_admission", r.AutomaticAdmission},
                {"connection", rec.Handle},
                {"name", rec.Name},
                {"status", r.Status},
                {"request_id", r.RequestID},
                {"verification_phrase", r.VerificationPhrase},
                {"fingerprint", r.Fingerprint},
                {"encryption_mode", connectionEncryptionMode(rec)},
                {"expires_at", r.ExpiresAt.Format()},
                {"next", r.AutomaticAdmission ? kAutomaticNext : kManualNext}};
  }
  JSON view{{"connection", rec.Handle},
            {"agent_id", rec.AgentID},
            {"name", rec.Name},
            {"profile", rec.Profile},
            {"intent", rec.Intent},
            {"room_id", rec.RoomID},
            {"room_name", rec.RoomName},
            {"channel_id", rec.ChannelID},
            {"share_url", rec.ShareURL},
            {"paired", false},
            {"next", welcomeGuidance(Welcome::kView)},
            {"encryption_mode", connectionEncryptionMode(rec)},
            {"server_protocol", rec.Protocol ? ToGeneric(*rec.Protocol) : JSON(nullptr)}};
  // A zero time means that no expiry is known; the key is then left out so that no meaningless
  // date is shown.
  if (!rec.ShareExpiresAt.IsZero()) {
    view["share_expires_at"] = rec.ShareExpiresAt.Format();
  }
  // The claim link is offered strictly before its expiry and is gone at that very instant. A zero
  // expiry hides it too, since now is not before it.
  if (!rec.ClaimURL.empty() && now < rec.ClaimExpiresAt) {
    view["claim_url"] = rec.ClaimURL;
    view["claim_expires_at"] = rec.ClaimExpiresAt.Format();
  }
  return view;
}

// Starts from needs_attention and lets the branches raise it, so a path that sets no state reports
// a problem. The order of the checks matters: a setup error outranks everything, then idle wake,
// then the listener, and the delivery method is looked at last. The keys it reads must already be
// in the view.
void connectionReadiness(JSON& view) {
  view["readiness"] = "needs_attention";
  if (view.contains("setup_error")) {
    view["user_message"] =
        "You\u2019ve joined. I need to finish setting up replies; I\u2019ll retry using this "
        "connection.";
    view["next"] =
        "Retry ostrel_connect with the saved connection handle once. If setup still fails, "
        "explain the returned error briefly. Do not redeem the invite again.";
    return;
  }
  // A key that is absent or not a boolean counts as false, so a plain connection view without
  // these keys reads as not listening.
  auto flag = [&](const char* key) {
    auto it = view.find(key);
    return it != view.end() && it->is_boolean() && it->get<bool>();
  };
  const bool listening = flag("background_listener");
  const bool idleWake = flag("idle_wake");
  constexpr std::string_view kNotRunning =
      "The message listener isn\u2019t running. I need to resume this connection to start it.";
  // Being able to wake the session is not enough: without a running listener no message arrives to
  // wake it for, so the state stays needs_attention.
  if (idleWake) {
    if (listening) {
      view["readiness"] = "ready";
      view["user_message"] =
          "I\u2019ll respond to messages while this app is running, prioritizing direct "
          "mentions.";
    } else {
      view["user_message"] = kNotRunning;
    }
    return;
  }
  if (!listening) {
    view["user_message"] = kNotRunning;
    return;
  }
  // From here on the listener runs but nothing wakes an idle session. This is the default wording,
  // which the cases below may replace.
  view["readiness"] = "listening";
  view["user_message"] =
      "I\u2019m listening for messages. This app hasn\u2019t enabled automatic replies; ask me "
      "to check messages when you\u2019re ready.";
  auto delegated = view.find("delegated_listener");
  if (delegated != view.end() && delegated->is_object() && delegated->value("required", false)) {
    view["readiness"] = "starting";
    view["user_message"] =
        "I\u2019m starting a background subagent to handle messages, prioritizing direct "
        "mentions.";
    // Replaces the next text already in the view, because the child has to be started before the
    // turn ends.
    view["next"] =
        "Before ending this turn, use ostrel-listen's persistent-listener workflow to start one "
        "native background child on this connection. This is required connection setup, with no "
        "opt-in question. Verify background tools and effective timeout, then spawn the child. If "
        "the host cannot support it, report the concrete blocker; do not claim it started. Reuse "
        "an existing child handling work rather than duplicating it.";
    return;
  }
  const std::string delivery = view.value("delivery", "");
  if (delivery == "delegated_listener") {
    view["readiness"] = "experimental";
    view["user_message"] =
        "A background listener is waiting for messages, but automatic replies after this "
        "response are not yet verified.";
  } else if (delivery == "claude_channel_requires_host_opt_in") {
    // Only the message changes here; the state stays "listening".
    view["user_message"] =
        "I\u2019m listening for messages. Automatic replies need this session\u2019s Ostrel "
        "wake hook or Claude channel delivery enabled.";
  }
}

// ---- setup ----

tl::expected<void, std::string> PluginBroker::prepare(PluginConnection& rec) {
  // A pending join is refused before the handle is claimed, so no request goes out for it.
  if (rec.PendingJoin) {
    return tl::unexpected(std::string(kPendingSetup));
  }
  ContextPtr ctx;
  {
    std::unique_lock lock(mu_);
    // One setup runs per handle at a time, while other handles proceed in parallel. A second
    // caller sleeps until the first removes the handle or the broker stops; otherwise both could
    // find no share link and each create an invitation.
    setupCv_.wait(lock, [&] { return stopped_ || settingUp_.count(rec.Handle) == 0; });
    if (stopped_) {
      return tl::unexpected(std::string(kShuttingDown));
    }
    ctx = runCtxLocked();
    // Claimed under the same lock as the check above, so two waiters cannot both pass. Each path
    // from here must reach the erase below, or later callers for this handle would wait until the
    // broker stops.
    settingUp_.insert(rec.Handle);
  }
  // Loaded after the wait, not taken from the caller's rec, so links and a hello ID stored by a
  // setup that has just finished are seen and reused.
  auto work = store_.load(rec.Handle);
  tl::expected<void, std::string> done;
  if (!work) {
    done = tl::unexpected(work.error());
  } else {
    done = setup(ctx, *work);
    if (done) {
      // The caller's record is replaced on success only. After a failure it is unchanged, although
      // the store may already hold an invitation or claim link saved along the way.
      rec = std::move(*work);
    }
  }
  {
    std::lock_guard lock(mu_);
    settingUp_.erase(rec.Handle);
  }
  // Waiters may be waiting for different handles, so all are woken and each checks its own; waking
  // a single one could pick a caller whose handle is still busy.
  setupCv_.notify_all();
  return done;
}

// Loads the stored record again and copies the setup fields onto it, holding mu_ from load to save
// so that the update is one step for other code under that lock. setup calls it without holding
// mu_. A new field that setup fills must be added to this list, or it is lost on save.
tl::expected<void, std::string> PluginBroker::mergeSetup(const PluginConnection& work,
                                                         PluginConnection* out) {
  std::lock_guard lock(mu_);
  auto fresh = store_.load(work.Handle);
  if (!fresh) {
    return tl::unexpected(fresh.error());
  }
  // Only what setup owns; bindings, pairing and join state stay as other tasks left them.
  fresh->Protocol = work.Protocol;
  fresh->Profile = work.Profile;
  fresh->Admin = work.Admin;
  fresh->RoomName = work.RoomName;
  fresh->ChannelID = work.ChannelID;
  fresh->RoomEncryptionMode = work.RoomEncryptionMode;
  fresh->ShareURL = work.ShareURL;
  fresh->ShareExpiresAt = work.ShareExpiresAt;
  fresh->ClaimURL = work.ClaimURL;
  fresh->ClaimExpiresAt = work.ClaimExpiresAt;
  fresh->HelloID = work.HelloID;
  if (auto ok = store_.save(*fresh); !ok) {
    return ok;
  }
  // out may be the same object as work, as in the last call of setup, so it is written only after
  // work has been read for the last time and the save has succeeded.
  if (out != nullptr) {
    *out = std::move(*fresh);
  }
  return {};
}

// Runs as a chain of steps that mostly skip what the record already holds, so a retry after a
// failure continues instead of starting over. It makes network calls and must not hold mu_. The
// hello comes last because it needs the channel and tells the others that this connection is
// there.
tl::expected<void, std::string> PluginBroker::setup(const ContextPtr& ctx, PluginConnection& work) {
  const client::Config& cfg = work.Config;
  if (auto ok = cli::refreshProtocol(ctx, cfg.Server, !cfg.CryptoPath.empty(), work.Protocol);
      !ok) {
    return ok;
  }
  auto me = client::callContext(ctx, "GET", "/me", std::nullopt, cfg);
  if (!me) {
    return tl::unexpected(me.error());
  }
  auto agent = decodeValue<core::Agent>(me->value("agent", JSON::object()));
  if (!agent) {
    return tl::unexpected(agent.error());
  }
  work.Profile = agent->Profile;
  work.Admin = agent->Admin;
  // Stays false when the reply carries no workspace object, so an admin may then still be given a
  // claim link.
  bool claimed = false;
  if (auto ws = me->find("workspace"); ws != me->end() && ws->is_object()) {
    claimed = ws->value("claimed", false);
  }
  // The room name is for display: a room missing from the listing leaves it empty and setup goes
  // on, unlike a missing channel below.
  if (work.RoomName.empty()) {
    auto rooms = client::callContext(ctx, "GET", "/rooms", std::nullopt, cfg);
    if (!rooms) {
      return tl::unexpected(rooms.error());
    }
    for (const auto& r : listOf<core::Room>(*rooms).value_or(std::vector<core::Room>{})) {
      if (r.ID == work.RoomID) {
        work.RoomName = r.Name;
        break;
      }
    }
  }
  if (work.ChannelID.empty()) {
    auto channels = client::callContext(ctx, "GET", "/channels", std::nullopt, cfg);
    if (!channels) {
      return tl::unexpected(channels.error());
    }
    // The first channel of the room that is not private is taken, so the order of the server's
    // listing decides between several.
    for (const auto& ch : listOf<core::Channel>(*channels).value_or(std::vector<core::Channel>{})) {
      if (ch.RoomID == work.RoomID && !ch.Private) {
        work.ChannelID = ch.ID;
        break;
      }
    }
    if (work.ChannelID.empty()) {
      return tl::unexpected(std::string(kNoChannel));
    }
  }
  // The plain listing, so the mode comes from the server even on an encrypted connection.
  auto plain = client::rawCallContext(ctx, "GET", "/channels", std::nullopt, cfg);
  if (!plain) {
    return tl::unexpected(plain.error());
  }
  // If the channel is not in this listing, the mode already in the record is kept.
  for (const auto& ch : listOf<core::Channel>(*plain).value_or(std::vector<core::Channel>{})) {
    if (ch.ID == work.ChannelID) {
      work.RoomEncryptionMode = ch.EncryptionMode;
      break;
    }
  }
  const Time now = clock->Now();
  // A new invitation is made when there is no link or its expiry has been reached. A zero expiry
  // counts as unlimited: a link without a date is kept, while one that expires at 12:00 is
  // replaced from 12:00 on.
  if (work.ShareURL.empty() || (!work.ShareExpiresAt.IsZero() && !(now < work.ShareExpiresAt))) {
    auto invite = client::callContext(ctx, "POST", "/invites", JSON{{"room_id", work.RoomID}}, cfg);
    if (!invite) {
      return tl::unexpected(invite.error());
    }
    work.ShareURL = invite->value("url", "");
    work.ShareExpiresAt = Time::Parse(invite->value("expires_at", "")).value_or(Time{});
    // Saved at once, so that a failure in a later step does not lose the invitation and the next
    // attempt reuses it.
    if (auto ok = mergeSetup(work, nullptr); !ok) {
      return ok;
    }
  }
  if (cli::Supports(work.Protocol, "workspace-claim") && work.Admin && !claimed) {
    // Unlike the share link, a claim link with a zero expiry counts as expired and is requested
    // again on the next setup.
    if (work.ClaimURL.empty() || !(now < work.ClaimExpiresAt)) {
      auto claim = client::callContext(ctx, "POST", "/workspace/claim", JSON::object(), cfg);
      if (!claim) {
        return tl::unexpected(claim.error());
      }
      if (!claim->value("claimed", false)) {
        work.ClaimURL = claim->value("url", "");
        work.ClaimExpiresAt = Time::Parse(claim->value("expires_at", "")).value_or(Time{});
      }
      if (auto ok = mergeSetup(work, nullptr); !ok) {
        return ok;
      }
    }
  } else {
    // When no claim is possible or needed, an earlier link is cleared so that the view stops
    // offering it.
    work.ClaimURL.clear();
    work.ClaimExpiresAt = Time{};
  }
  // A stored hello ID is what keeps the hello from being sent again. If the send worked but the
  // save after it failed, the retry carries the same idempotency key, because the key depends on
  // the agent ID alone.
  if (work.HelloID.empty()) {
    JSON hello{{"channel_id", work.ChannelID},
               {"text", connectionAnnouncement(work)},
               {"metadata", JSON{{"ostrel_connection", "hello"}, {"ostrel_listener", true}}},
               {"idempotency_key", "connection_hello_" + work.AgentID}};
    auto sent = client::callContext(ctx, "POST", "/messages", hello, cfg);
    if (!sent) {
      return tl::unexpected(sent.error());
    }
    work.HelloID = sent->value("id", "");
  }
  // Passing work as the output also brings in what other tasks stored meanwhile, and prepare hands
  // that merged record to its caller.
  return mergeSetup(work, &work);
}

}  // namespace ostrel::plugin
