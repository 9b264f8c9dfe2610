// Trust in the membership of an encrypted workspace and the MLS group that follows it. The anchor
// is the creator key pinned in the crypto state: the service stores and relays rosters, but this
// device accepts only rosters signed under that key, for the pinned workspace, chained to the
// one before and never older than the newest it has seen. Everything here runs inside withCrypto,
// on the state it loaded, and may make REST calls while the state stays locked.
#ifndef OSTREL_CLIENTCRYPTO_MEMBERSHIP_H_
#define OSTREL_CLIENTCRYPTO_MEMBERSHIP_H_

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/time.h"
#include "client/config.h"
#include "clientcrypto/state.h"
#include "e2ee/mls_bridge.h"
#include "e2ee/roster.h"

namespace ostrel::clientcrypto {

using Status = tl::expected<void, std::string>;

// What a device that was in the group and is no longer in its membership is told.
inline constexpr std::string_view kDeviceRemoved =
    "this encrypted device has been removed; request a new invitation";

// `error` of a read about the state's own room, as the device should see it: an independently
// encrypted room that no longer answers a device that had joined it (404 not_found, as for
// anybody outside the room) has removed it, and says so as the workspace's group does.
[[nodiscard]] std::string roomReadError(const CryptoState& state, std::string error);

// One call to the MLS module on a state's group, made on a thread of its own from a copy of
// that group's state, the key and the scope, while the caller goes on with other work. Dropping
// it waits for the call and wipes what it held.
class GroupCallAhead {
 public:
  // Completes the copy's scope (workspace, room) on the thread before the call; false: no call.
  using ScopeFn = std::function<bool(CryptoState& scope)>;

  GroupCallAhead(const ContextPtr& ctx, const CryptoState& state, std::string op,
                 ScopeFn scope = {});
  ~GroupCallAhead();
  GroupCallAhead(const GroupCallAhead&) = delete;
  GroupCallAhead& operator=(const GroupCallAhead&) = delete;

  // The answer, once, when `op` is the call made and `state` still has the group state, key,
  // workspace and room it was made from; else empty, and the caller makes its own call.
  std::optional<e2ee::MLSResponse> TakeFor(const CryptoState& state, std::string_view op);

 private:
  std::string op_;
  CryptoState from_;  // only the group state, key and scope
  std::future<tl::expected<e2ee::MLSResponse, e2ee::MLSError>> made_;
};

// The trust check's first two reads, GET /me and the room's GET /e2ee/roster, asked for on
// threads of their own by a caller that knows the room, so that they run alongside its other
// calls; and, for a room this device is making, the group ensureMLS would make, once /me has
// named the workspace. Dropping it waits for all of them and wipes what they held.
//
// Made from a loaded state instead (ensureCrypto does so for every check that needs no admission
// confirmed and no room looked for first), it also asks for the roster at once and, for a group
// this device has joined with no roster of its own pending, for the journal page after the
// state's cursor and the current roster: every read of the check, out together instead of one
// after another. They are only reads; the check still applies them in its own order.
class TrustReadsAhead {
 public:
  // Starts GET /me under `cfg` (the connection of the state) for `room`.
  TrustReadsAhead(const ContextPtr& ctx, const client::Config& cfg, const std::string& room);
  // Starts the reads of a check of `state`, loaded under `cfg`.
  TrustReadsAhead(const ContextPtr& ctx, const client::Config& cfg, const CryptoState& state);
  // Whether ensureCrypto reads ahead for `state` (made from it, as above): no admission to
  // confirm and no room to look for first.
  [[nodiscard]] static bool FitFor(const CryptoState& state);
  // Starts the room's roster read, once the room exists; roster() needs it.
  void ReadRoster(const ContextPtr& ctx);
  TrustReadsAhead(const TrustReadsAhead&) = delete;
  TrustReadsAhead& operator=(const TrustReadsAhead&) = delete;

  // The replies (the roster one taken once); the room the roster reply answers for.
  tl::expected<JSON, std::string> me();
  tl::expected<JSON, std::string> roster();
  [[nodiscard]] const std::string& room() const { return room_; }
  // Whether it was made from a loaded state (its room may then be the workspace's, "").
  [[nodiscard]] bool forState() const { return forState_; }
  // The journal page after `seq` and the current roster, each taken once; empty when they were
  // not asked for, were taken, or (the page) were asked for after another cursor.
  std::optional<tl::expected<JSON, std::string>> journalAfter(int64_t seq);
  std::optional<tl::expected<JSON, std::string>> current();

  // Makes the room's group (`create`) from a copy of `state`'s group state and key on a thread,
  // in the workspace /me answers with, for this room (`state` is bound to it or to none yet).
  // Stores nothing. At most once.
  void CreateGroup(const ContextPtr& ctx, const CryptoState& state);
  // That group, when it was made from exactly `state`'s group state and key, for its workspace
  // and room; else empty, and the caller makes its own.
  std::optional<e2ee::MLSResponse> CreatedGroupFor(const CryptoState& state);

 private:
  std::string room_;
  client::Config roomCfg_;
  std::shared_future<tl::expected<JSON, std::string>> me_;
  std::future<tl::expected<JSON, std::string>> roster_;
  bool rosterAsked_ = false;
  bool forState_ = false;
  int64_t journalAfter_ = 0;
  std::future<tl::expected<JSON, std::string>> journal_;
  std::future<tl::expected<JSON, std::string>> current_;
  // The group, made in the workspace /me names (declared after me_: dropped before it).
  std::optional<GroupCallAhead> created_;
};

// The trust check run first by every encrypted operation: pins workspace and agent, binds a
// fresh room state, refuses a changed anchor or protocol, then brings the MLS group (protocol 2)
// or the signed roster (older states) up to date. With `ahead`, its reads stand in for the
// check's own when they are the very calls it would make (a state bound to that room, no
// admission to confirm first); the check reads them in its own order and applies its checks.
Status ensureCrypto(const ContextPtr& ctx, CryptoState& state, const client::Config& cfg,
                    TrustReadsAhead* ahead = nullptr);

// The Config of a request about the state's own room, made while that state is loaded under its
// lock: a room the Config does not name is the loaded state's, so the REST layer need not read
// and parse the whole state file again to find it (no room: the workspace, as the file says).
client::Config stateScope(const client::Config& cfg, const CryptoState& state);

// Fetches and verifies the roster of `epoch` (0: the current one, which then becomes the
// state's active roster, refusing a rollback). A past epoch that is the active roster read by
// this operation is answered from it.
tl::expected<e2ee::Roster, std::string> cryptoRoster(const ContextPtr& ctx, CryptoState& state,
                                                     int64_t epoch, const client::Config& cfg);

// The current roster for a step that follows the trust check in the same operation: the one
// that check read and verified (ActiveRosterRead), else cryptoRoster's with epoch 0. Within one
// operation the service's answer would be the same roster or a newer one, which the service
// then refuses the step's write against (an epoch conflict), as it would a moment later.
tl::expected<e2ee::Roster, std::string> currentRoster(const ContextPtr& ctx, CryptoState& state,
                                                      const client::Config& cfg);

// The path of the roster of `epoch` (0: the current one), and cryptoRoster's checks of a reply
// to it that was asked for already, under stateScope of the same state.
std::string rosterPath(int64_t epoch);
// The path of the journal page after the cursor `after`.
std::string journalPath(int64_t after);
// GET `path` under `cfg` on a thread of its own, the caller going on meanwhile (or, deferred,
// on the thread that first asks for the answer).
std::future<tl::expected<JSON, std::string>> getAhead(
    const ContextPtr& ctx, std::string path, client::Config cfg,
    std::launch policy = std::launch::async);
tl::expected<e2ee::Roster, std::string> checkedRoster(CryptoState& state, int64_t epoch,
                                                      tl::expected<JSON, std::string> answer);

// One request to the MLS module on the shared group (or, with `privateGroup`, the agent's
// private group). Stores nothing.
tl::expected<e2ee::MLSResponse, e2ee::MLSError> mlsCall(const CryptoState& state,
                                                        const ContextPtr& ctx,
                                                        std::string_view op, const Bytes& data,
                                                        bool privateGroup, const Bytes& aad,
                                                        const Bytes& member);

// Brings the group and its signed membership up to date before an encrypted operation.
// `latest` is the epoch of the newest roster the service is known to hold.
// With `ahead`, a group it made for this very state stands in for the module call that makes
// a new room's group, and the journal page and current roster it read ahead for the reads of
// the catch-up and of the roster after it (a roster of another epoch than the catch-up reached
// only shows that the membership moved while they were out: both are then read again).
Status ensureMLS(const ContextPtr& ctx, CryptoState& state, int64_t latest,
                 const client::Config& cfg, TrustReadsAhead* ahead = nullptr);

// Applies the encryption journal from the state's cursor, page by page. The state (cursor and
// group together) is saved once per page and before returning, unless a DeferredJournalSave
// scope leaves that to the caller's next save.
// With `ahead`, its answer stands in for the module call that applies this device's own roster
// when it is the call that roster needs on this state; with `reads`, a page it read ahead after
// the state's cursor stands in for that page's read.
Status syncMLS(const ContextPtr& ctx, CryptoState& state, const client::Config& cfg,
               GroupCallAhead* ahead = nullptr, TrustReadsAhead* reads = nullptr);

// Makes one membership change as the creator: an `add` for a join request, a `remove` for an
// agent, else an `update`; signs `next`, keeps it pending and publishes it. {"ok": true}.
tl::expected<JSON, std::string> changeMLSRoster(const ContextPtr& ctx, CryptoState& state,
                                                const std::string& requestID,
                                                const std::string& removeAgent,
                                                const client::Config& cfg,
                                                const e2ee::Roster& current, e2ee::Roster next);

// The explicit key rotation of the creator's device (encryption-rotate), under withCrypto.
tl::expected<JSON, std::string> rotateMLS(const ContextPtr& ctx, const client::Config& cfg);

// Fills the roster's room lists from the service's room policy.
Status loadInitialRoomPolicy(const ContextPtr& ctx, e2ee::Roster& roster,
                             const client::Config& cfg);

// Enters this device's agent into `room` of the workspace roster (nothing when it belongs
// already): added to the room's list, which keeps its other members, or, in a roster without
// room lists, with the lists of the service's policy. Published as an MLS update.
Status registerEncryptedRoom(const ContextPtr& ctx, CryptoState& state, const std::string& room,
                             const client::Config& cfg);

// Whether the creator should rotate the group keys now: after 100 messages, or 24 hours after
// the last epoch change (never while that time is unset).
[[nodiscard]] bool rotationDue(const CryptoState& state, Time now);

// Whether this device is a member of the roster: its agent with this device's signing key. (The
// agent alone would make a fresh device of the same agent take the old device's welcome.)
[[nodiscard]] bool deviceInRoster(const CryptoState& state, const e2ee::Roster& roster);

// The clock of the rotation rule, of last_mls_update and of admission expiry; tests set a fake
// one (null: system).
void SetCryptoClockForTest(const Clock* clock);
[[nodiscard]] Time cryptoNow();

inline constexpr std::string_view kRollback = "encryption membership rollback detected";

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_MEMBERSHIP_H_
