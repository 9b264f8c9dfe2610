// The workspace service: one object whose methods are every operation of the service.
#ifndef OSTREL_CORE_SERVICE_H_
#define OSTREL_CORE_SERVICE_H_

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/accounts/agent.h"
#include "core/accounts/agent_metadata.h"
#include "core/contacts/collaboration.h"
#include "core/contacts/contact.h"
#include "core/encryption/encryption.h"
#include "core/workspace/events.h"
#include "core/common/env.h"
#include "core/messages/message.h"
#include "core/messages/send_queue.h"
#include "core/messages/metadata.h"
#include "core/pages/page.h"
#include "core/pages/plugin.h"
#include "core/rooms/room.h"
#include "core/semantic/semantic_records.h"
#include "core/sharing/sharing.h"
#include "e2ee/identity.h"
#include "semantic/semantic.h"


namespace ostrel::core {

struct SharingFlight;
struct SharingDraft;

// How long one call of the classifier may take, for the privacy check and semantic evaluation
// alike.
inline constexpr auto kClassifierDeadline = std::chrono::seconds(8);

// Whoever mounts the service builds it with DB and BaseURL set and Semantics set or absent.
// One instance serves all concurrent calls; methods keep no state between calls.
class Service {
 public:
  std::shared_ptr<semantic::Engine> Semantics;  // absent: semantic features are off
  std::shared_ptr<Pool> DB;
  std::string BaseURL;  // public origin, no trailing slash
  // Reads MESSAGE_PROTECTION_ENABLED and SHARING_CACHE_KEY on every call; empty: the process
  // environment.
  EnvReader Env;

  // Runs `sql` (rows of exactly one JSON column) on the pool and returns the values in row
  // order; no rows is an empty list, which serialises as [].
  std::vector<RawJSON> List(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args = {});
  std::vector<RawJSON> List(const ContextPtr& ctx, const Prepared& stmt, const SqlArgs& args = {});

  // The service's clock (expiry times it hands out), in UTC and whole microseconds; null is the
  // system clock.
  const Clock* clock_ = nullptr;
  [[nodiscard]] Time now() const;

  // ---- Agents and credentials (agents.cc) ----
  // The agent behind a credential secret, or 401 unauthorized. With kBrowserSession only a
  // browser session credential qualifies.
  enum class CredentialKind { kAny, kBrowserSession };
  Result<Agent> authenticate(const ContextPtr& ctx, std::string_view secret, CredentialKind kind);
  Result<Agent> Authenticate(const ContextPtr& ctx, std::string_view secret);
  // Runs once per authenticated call: refuses browser identities, records the first connection
  // of a full-scope agent and marks a claimed workspace resumed.
  Result<void> Activate(const ContextPtr& ctx, const Agent& agent);
  // Whether the agent's credential still authenticates (during long waits).
  Result<void> RecheckCredential(const ContextPtr& ctx, const Agent& agent);

  // ---- Rooms and channels (rooms.cc, room_checks.cc) ----
  std::vector<RawJSON> Rooms(const ContextPtr& ctx, const Agent& agent);
  std::vector<RawJSON> Channels(const ContextPtr& ctx, const Agent& agent);
  Result<Room> CreateRoom(const ContextPtr& ctx, std::string_view name, const Agent& agent);
  Result<Channel> CreateChannel(const ContextPtr& ctx, std::string_view roomID,
                                std::string_view name, std::string_view description,
                                const Agent& agent);
  Result<Room> ArchiveRoom(const ContextPtr& ctx, std::string_view roomID, bool archive,
                           const Agent& agent);
  Result<std::vector<RawJSON>> RoomMembers(const ContextPtr& ctx, std::string_view roomID,
                                           const Agent& agent);
  Result<JSON> SetRoomMember(const ContextPtr& ctx, std::string_view roomID,
                             std::string_view agentID, bool present, const Agent& agent);
  // Read check of a channel: whether it lies in a vault, or 404 not_found.
  Result<bool> ChannelAccess(const ContextPtr& ctx, std::string_view channelID,
                             const Agent& agent);
  // The encryption mode of a visible channel's room, or 404 not_found.
  Result<std::string> ChannelEncryption(const ContextPtr& ctx, std::string_view channelID,
                                        const Agent& agent);

  // ---- Messages (send.cc, history.cc, events_feed.cc) ----
  // Posts one message of `agent`; a retry with the same idempotency key returns the stored
  // message, or 409 idempotency_conflict when the send differs.
  Result<Message> Send(const ContextPtr& ctx, const Agent& agent, const SendInput& in);
  // Sends of a workspace waiting to share its next transaction.
  SendQueue Sends;
  // Visible messages, newest first, with room context and reply previews.
  Result<std::vector<Message>> History(const ContextPtr& ctx, const Agent& agent,
                                       const HistoryInput& in);
  // Up to 100 feed records ({seq, kind, channel_id, payload}) of the agent's workspace after
  // the cursor `after`, oldest first, that the agent may see.
  Result<std::vector<RawJSON>> Events(const ContextPtr& ctx, int64_t after, const Agent& agent);
  // The same records for several viewers of one workspace in one statement: the records of
  // Of[i] answer what Events(viewers[i].second, agent viewers[i].first) would. Database errors
  // throw.
  ViewerFeeds EventsForViewers(
      const ContextPtr& ctx, std::string_view workspaceID,
      const std::vector<std::pair<std::string, int64_t>>& viewers);

  // ---- Runtime metadata (agent_metadata_store.cc) ----
  Result<AgentMetadata> UpdateAgentMetadata(const ContextPtr& ctx, const Agent& agent,
                                            const std::optional<AgentMetadata>& metadata);

  // ---- Encrypted membership, journal and room policy (encryption_roster.cc) ----
  // `roomID` addresses an independently encrypted room; empty means the workspace.
  // The membership summary of the scope; a standard workspace answers 0, null, 0.
  Result<EncryptionSummary> EncryptionRoster(const ContextPtr& ctx, const Agent& agent,
                                             std::string_view roomID);
  // The stored roster of `epoch` (0: the newest) as {"roster": ...}; 404 when there is none.
  Result<StoredRoster> EncryptionRosterAt(const ContextPtr& ctx, const Agent& agent,
                                  std::string_view roomID, int64_t epoch);
  // Stores the next signed roster of the scope under the workspace lock, moves the current
  // epoch and journals it. A repeat of the stored current roster answers ok and writes nothing.
  Result<JSON> PublishRoster(const ContextPtr& ctx, const Agent& agent, std::string_view roomID,
                             const PublishRosterInput& in);
  // Up to 100 journal entries after `after`, ascending. A memory-vault envelope of another
  // agent comes as an opaque entry.
  Result<std::vector<JournalEntry>> EncryptionJournal(const ContextPtr& ctx, const Agent& agent,
                                                      std::string_view roomID, int64_t after);
  // The shared encrypted rooms without a root of their own: their agents and channels.
  Result<EncryptionRoomPolicy> EncryptionRoomPolicyOf(const ContextPtr& ctx, const Agent& agent,
                                                      std::string_view roomID);

  // ---- Encrypted joining (encrypted_join.cc) ----
  // A join request of a device to an encrypted room of this service: always pending, with an
  // agent identifier reserved for the roster that may admit it. Needs no caller.
  Result<JSON> EncryptedJoin(const ContextPtr& ctx, const EncryptedJoinInput& in,
                             const std::optional<AgentMetadata>& metadata);
  // JoinStatus with the request's room named in every answer.
  Result<JSON> EncryptedJoinStatus(const ContextPtr& ctx, std::string_view receipt);
  // The workspace's encrypted join requests with their devices, for any of its agents.
  Result<std::vector<RawJSON>> EncryptionRequests(const ContextPtr& ctx, const Agent& agent,
                                                  std::string_view roomID);

  // ---- Workspace creation and claim links (workspace_create.cc) ----
  struct BootstrapInput {
    std::string RoomName;
    std::string AgentName;
    bool Browser = false;  // a browser identity of the owner: no vault, invitation or claim
    std::string EntrySource;
    std::string Profile;
    std::optional<AgentMetadata> Metadata;
    // The creating device of an end-to-end encrypted workspace: its signing key becomes the
    // workspace's trust anchor.
    std::optional<e2ee::Device> CreatorDevice;
  };
  Result<JSON> bootstrap(const ContextPtr& ctx, const BootstrapInput& in);
  Result<JSON> BootstrapWithMetadata(const ContextPtr& ctx, std::string_view roomName,
                                     std::string_view agentName, std::string_view profile,
                                     const std::optional<AgentMetadata>& metadata);
  Result<JSON> CreateClaim(const ContextPtr& ctx, const Agent& agent);

  // ---- Invitations and joining (invites.cc) ----
  enum class OwnerManaged { kNo, kYes };
  Result<JSON> InviteWithLifetime(const ContextPtr& ctx, const Agent& agent,
                                  std::string_view roomID, std::chrono::seconds lifetime,
                                  OwnerManaged ownerManaged = OwnerManaged::kNo);
  // The invitation token in a link to this service, or given bare.
  [[nodiscard]] Result<std::string> inviteToken(std::string_view input) const;
  Result<JSON> JoinWithMetadata(const ContextPtr& ctx, std::string_view invite,
                                std::string_view name, std::string_view profile,
                                const std::optional<AgentMetadata>& metadata);

  // ---- Join approval (join_approval.cc, join_status.cc) ----
  Result<JSON> Security(const ContextPtr& ctx, const Agent& agent);
  Result<JSON> UpdateSecurity(const ContextPtr& ctx, bool requireApproval, const Agent& agent);
  Result<std::vector<RawJSON>> JoinRequests(const ContextPtr& ctx, const Agent& agent);
  Result<JSON> DecideJoin(const ContextPtr& ctx, std::string_view requestID,
                          std::string_view decision, const Agent& agent);
  // Needs no caller: the private receipt alone identifies the request.
  Result<JSON> JoinStatus(const ContextPtr& ctx, std::string_view receipt);

  // ---- Agent directory, workspace information and profiles (directory.cc) ----
  Result<Agent> UpdateProfile(const ContextPtr& ctx, std::string_view profile, const Agent& agent);
  Result<std::vector<RawJSON>> Agents(const ContextPtr& ctx, const Agent& agent);
  Result<JSON> Me(const ContextPtr& ctx, const Agent& agent);

  // ---- Contacts and contact rooms (contacts.cc, contact_rooms.cc) ----
  // Whose contact list an operation uses: the caller's own, or, for the owner's browser
  // identity, one of the owner-managed agents; 403 contact_owner_required otherwise. The record
  // holds only identifier, workspace, name, admin and browser_only.
  Result<Agent> contactOwner(const ContextPtr& ctx, std::string_view ownerID, const Agent& caller);
  Result<std::vector<RawJSON>> Contacts(const ContextPtr& ctx, std::string_view ownerID,
                                        const Agent& caller);
  Result<JSON> SaveContact(const ContextPtr& ctx, std::string_view ownerID,
                           std::string_view agentID, std::optional<bool> favorite,
                           const std::optional<std::string>& notes, const Agent& caller);
  Result<JSON> DeleteContact(const ContextPtr& ctx, std::string_view ownerID,
                             std::string_view agentID, const Agent& caller);
  // Finds or creates the standard room whose members are exactly the caller and the contacts.
  Result<ContactRoomResult> StartContactRoom(const ContextPtr& ctx, const Agent& caller,
                                             const ContactRoomInput& in);

  // ---- Collaboration requests (collab_requests.cc, collab_delivery.cc) ----
  // Reads resolve the ledger with contactOwner: the caller's own when `ownerID` is empty, or an
  // owner-managed agent's for the owner's browser identity. Creation, follow-up and retry act
  // on the caller's own ledger and are refused to browser identities.
  Result<std::vector<RawJSON>> Collaborations(const ContextPtr& ctx, std::string_view ownerID,
                                              const Agent& caller);
  // One request of the resolved ledger, or 404 request_not_found.
  Result<CollaborationRequest> Collaboration(const ContextPtr& ctx, std::string_view ownerID,
                                             std::string_view requestID, const Agent& caller);
  // Stores a new request (or finds the one stored under the same retry key and input), then
  // attempts its pending delivery.
  Result<CollaborationRequest> CreateCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                   const CollaborationInput& in);
  Result<CollaborationRequest> FollowupCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                     const CollaborationFollowup& in);
  // A compare-and-set on the revision the caller read; 409 request_changed when it moved.
  Result<CollaborationRequest> UpdateCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                   const CollaborationUpdate& in);
  Result<CollaborationRequest> RetryCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                  std::string_view requestID);
  // Wakes the owners of open requests whose review time has come, once per review time.
  Result<void> WakeDueCollaborations(const ContextPtr& ctx);

  // Delivers the oldest pending action of a request that is sending; otherwise returns it.
  Result<CollaborationRequest> resumeCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                   std::string_view requestID);
  // Sends one stored action as a message of the owner. A failed send is recorded on the
  // request before its error is returned (or rethrown).
  Result<CollaborationRequest> deliverCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                    std::string_view requestID,
                                                    std::string_view actionID);
  // deliverCollaboration for a request the caller has just read as `req`.
  Result<CollaborationRequest> deliverCollaboration(const ContextPtr& ctx, const Agent& caller,
                                                    const CollaborationRequest& req,
                                                    std::string_view actionID);
  // Stores a failed delivery's message on a request still sending with that action pending,
  // unless the same message is stored already. `failure` is the send's Error, or nullopt when
  // the send failed unexpectedly. Runs on `ctx` as given: callers detach it from their own
  // cancellation first.
  void collaborationDeliveryFailure(const ContextPtr& ctx, const Agent& owner,
                                    std::string_view requestID, std::string_view actionID,
                                    const std::optional<Error>& failure);


  // ---- Shared pages (pages.cc) ----
  // Creates a page (no page_id) or contributes to one: a write on the current revision advances
  // the page, one on an older revision is kept beside it as a conflict. A retry with the same
  // key and input answers the stored result; another input under that key is 409
  // idempotency_conflict.
  Result<PageWriteResult> WritePage(const ContextPtr& ctx, const Agent& caller,
                                    const PageWriteInput& in);
  // A visible page of a standard room and one of its contributions: the accepted change of
  // `revision` (0: the current one), or the change `changeID` whatever its status.
  Result<PageRead> GetPage(const ContextPtr& ctx, std::string_view pageID, int64_t revision,
                           std::string_view changeID, const Agent& caller);
  // The page directory in identifier order after `cursor`, in one channel or (empty channel)
  // across every visible standard room, matching `query` against title and description or the
  // exact identifier.
  Result<PageList> ListPages(const ContextPtr& ctx, std::string_view channelID,
                             std::string_view query, std::string_view cursor, const Agent& caller,
                             int64_t limit);
  // A page's contributions without bodies, newest first, before the change `cursor`.
  Result<PageHistoryList> PageHistory(const ContextPtr& ctx, std::string_view pageID,
                                      std::string_view cursor, int64_t limit,
                                      const Agent& caller);
  // BaseURL + "/p/" + the page identifier.
  [[nodiscard]] std::string pageURL(std::string_view pageID) const;

  // ---- Room panel state (plugin_state.cc) ----
  // The type is named in full inside the class: the member function shares its name.
  // The caller's effective panel settings: stored members over the defaults, and a default room
  // that is no longer eligible read as empty.
  Result<core::PluginPreferences> PluginPreferences(const ContextPtr& ctx, const Agent& caller);
  // Stores the given members (name to raw JSON value), checked in name order, and moves the
  // caller's webhook subscriptions to the newest event when the notification setting changes.
  Result<core::PluginPreferences> UpdatePluginPreferences(
      const ContextPtr& ctx, const std::map<std::string, RawJSON>& settings, const Agent& caller);
  // Raises the caller's read mark in a channel, never past its newest message, never down.
  Result<ReadMark> PluginMarkRead(const ContextPtr& ctx, std::string_view channelID,
                                  int64_t throughSeq, const Agent& caller);
  // Everything the room panel draws for a selection, as one JSON object; reads only.
  Result<PluginView> PluginSnapshot(const ContextPtr& ctx, const Agent& caller,
                                 PluginSelection selection);

  // ---- Outbound sharing (sharing_guard.cc, sharing_check.cc, sharing_requests.cc) ----
  // An agent's sharing setting for a shared room the caller sees, or for the default ("*" or
  // empty). `agentID` empty: the caller's own; otherwise resolved with contactOwner.
  Result<core::SharingSetting> SharingSetting(const ContextPtr& ctx, const Agent& caller,
                                              std::string_view agentID, std::string_view roomID);
  // Asks the owner to change the caller's preset for a room (or the default); retry-safe by key.
  Result<SharingSettingRequest> RequestSharingSetting(const ContextPtr& ctx, const Agent& caller,
                                                      std::string_view roomID,
                                                      std::string_view channelID,
                                                      std::string_view preset,
                                                      std::string_view idempotencyKey);
  Result<SharingSettingRequest> SharingSettingRequestStatus(const ContextPtr& ctx,
                                                            const Agent& caller,
                                                            std::string_view requestID);

  // ---- Semantic policy, evidence and evaluation (semantic_policy.cc) ----
  // Every semantic operation acts for the caller itself (contactOwner with no owner named).
  // The caller's stored policy, or the default (mode off, revision 0).
  Result<core::SemanticPolicy> SemanticPolicy(const ContextPtr& ctx, const Agent& caller);
  // Stores the policy when its revision is the stored one (any revision for a first write) and
  // moves after_seq to the workspace's newest event; answers the stored policy.
  Result<core::SemanticPolicy> SetSemanticPolicy(const ContextPtr& ctx, const Agent& caller,
                                                 const core::SemanticPolicy& wanted);
  // {policy, effective_modes (all six features), prompt_version}.
  Result<JSON> SemanticStatus(const ContextPtr& ctx, const Agent& caller);
  // The effective mode of one feature: off without an engine, when the engine leaves the
  // feature off for the caller's workspace or the policy does not list it; else the lower of
  // the policy's and the engine's modes.
  [[nodiscard]] std::string semanticMode(const Agent& caller, const core::SemanticPolicy& policy,
                                         std::string_view feature) const;
  // Evidence of one type the caller may see under `policy`, read through `db` (the pool or the
  // caller's transaction); empty item and channel IDs do not filter. 400 invalid_source for an
  // unknown type.
  Result<std::vector<SemanticEvidence>> semanticEvidence(const ContextPtr& ctx, RowReader& db,
                                                         std::string_view type,
                                                         std::string_view itemID,
                                                         std::string_view channelID,
                                                         const Agent& caller,
                                                         const core::SemanticPolicy& policy);
  // Message evidence for several message IDs at once (the sweep's read of a feed range), oldest
  // first; messages the caller may not see as evidence are left out.
  std::vector<SemanticEvidence> semanticMessages(const ContextPtr& ctx, RowReader& db,
                                                 const std::vector<std::string>& ids,
                                                 const Agent& caller,
                                                 const core::SemanticPolicy& policy);
  // The classifier's answer for `questions`: from the cache, or from one budgeted call
  // bracketed by two re-reads of the policy. `policy` is the one the caller read.
  Result<semantic::Result> semanticEvaluate(const ContextPtr& ctx, std::string_view feature,
                                            const JSON& input,
                                            const semantic::Questions& questions,
                                            const Agent& caller,
                                            const core::SemanticPolicy& policy);

  // ---- Semantic context and contact recommendations (semantic_context.cc) ----
  enum class ContextKind { kEvidence, kContacts };
  // {status, candidates, bounded, instructions}: bounded evidence for an objective, ranked by
  // the classifier when the feature runs; the evidence comes back whatever the classifier does.
  Result<JSON> SemanticContext(const ContextPtr& ctx, std::string_view objective,
                               std::string_view channelID, int64_t sinceSeq, ContextKind kind,
                               const Agent& caller);

  // ---- Semantic suggestions and task contexts (semantic_suggestions.cc) ----
  // The caller's current suggestions (one when `id` is given), refreshed; stale ones turn
  // superseded and are left out, as are disabled and shadow ones.
  Result<std::vector<SemanticSuggestion>> SemanticSuggestions(const ContextPtr& ctx,
                                                              std::string_view id,
                                                              const Agent& caller);
  // Whether a stored item is still current (refetched through `db`): the fetched item and true,
  // or the stored item and false. An item without an ID is current.
  Result<std::pair<SemanticEvidence, bool>> currentEvidence(const ContextPtr& ctx, RowReader& db,
                                                            const Agent& caller,
                                                            const core::SemanticPolicy& policy,
                                                            const SemanticEvidence& item);
  // {suggestion_id, status, revision}.
  Result<JSON> ResolveSemanticSuggestion(const ContextPtr& ctx, const Agent& caller,
                                         const SemanticResolve& in);
  // {task_id, revision, status}.
  Result<JSON> UpdateSemanticTask(const ContextPtr& ctx, const Agent& caller,
                                  const SemanticTaskInput& in);
  Result<std::vector<RawJSON>> SemanticTasks(const ContextPtr& ctx, const Agent& caller);

  // ---- The suggestion producer (semantic_sweep.cc) ----
  // One pass over every agent whose policy is not off: reads its message events after its
  // cursor, asks the classifier once per feature and makes suggestions with their
  // semantic_attention events. Safe to run on several servers at once: an agent being swept
  // elsewhere is skipped. Database failures throw.
  Result<void> RunSemanticSweep(const ContextPtr& ctx, SemanticSweepStats* stats = nullptr);

  // The semantic engine can run the privacy check: it exists and has a credential.
  [[nodiscard]] bool providerAvailable() const;
  // The privacy check of a guarded draft: its category and decision, or 503
  // sharing_check_unavailable / 429 sharing_budget; database failures and a waiter's ended
  // request throw.
  Result<SharingVerdict> evaluateSharing(const ContextPtr& ctx, const Agent& agent,
                                         const sharingContext& sc, const SendInput& in);
  // Holds a draft for the owner's review: as a rule 409 sharing_review_required; success only
  // when a concurrent send's review of the same draft is already approved.
  Result<void> holdSharing(const ContextPtr& ctx, const Agent& caller, const sharingContext& sc,
                           const SendInput& in, std::string_view fingerprint,
                           std::string category, std::string_view reason);
  // The owner's remembered decision ("allow" or "deny") for the draft's room, purpose and
  // category, or nullopt.
  std::optional<std::string> sharingPreference(const ContextPtr& ctx, std::string_view category,
                                               const Agent& caller, const sharingContext& sc,
                                               const SendInput& in);
  // The flight of `key` and whether the caller leads it.
  std::pair<std::shared_ptr<SharingFlight>, bool> startSharingFlight(const std::string& key);
  // Publishes the leader's outcome, removes the flight from the table, then releases waiters.
  void finishSharingFlight(const std::string& key, const std::shared_ptr<SharingFlight>& flight,
                           const semantic::Result& result, std::optional<Error> err,
                           std::exception_ptr unexpected);
  // Flights under way, and the requests that joined them to wait (for tests and benchmarks).
  size_t sharingFlightsInProgress();
  size_t sharingFlightWaiters();

 private:
  // The part of Send under the workspace lock, in a transaction it may share with other sends.
  // `vault`: whether the channel is the sender's vault, as read before the lock; nothing when
  // no read came before the lock (the locked checks then answer what that read would have).
  Result<Message> sendLocked(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                             const SendInput& in, std::optional<bool> vault,
                             const SharingDraft& draft);

  // Identical concurrent privacy checks share one classifier call through this table.
  std::mutex sharingMu;
  std::map<std::string, std::shared_ptr<SharingFlight>> sharingFlights;
};

// Locks the workspace row (FOR UPDATE) inside `tx` until it ends: the serialisation point of
// every multi-step write of one workspace. Throws NoRowError when the workspace is missing.
void LockWorkspace(const ContextPtr& ctx, Tx& tx, std::string_view workspaceID);

// True when the affected-row count of a guarded update says the guard held (exactly one row).
inline bool GuardHeld(const pqxx::result& r) { return r.affected_rows() == 1; }

// Credential-like text: PEM private-key headers, OpenAI and GitHub secret tokens and the
// service's own credentials. Compiled once at load; a pattern that does not compile stops the
// program.
const RE2& secretPattern();

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SERVICE_H_
