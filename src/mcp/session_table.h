// The sessions of one streamable-HTTP endpoint, and the bounds on them.
//
// Each session counts against one owner: the agent whose credential it was opened with, or
// the address of a client that sent none. A session opened without one that a later call names
// an agent for (Claim) counts against that agent from then on, so the address's newcomers no
// longer make room with it. An owner holds at most `per_owner` sessions; a new one at that
// bound ends the owner's own least recently used idle session, and is refused only when every
// session of the owner is in use. So one agent's sessions never end or refuse another agent's,
// however many agents share an address. The table as a whole keeps at most `total` sessions
// while any of them is idle: past it, among the owners by address (or, when none of those has
// an idle session, among the agents) the one holding the most idle sessions gives up its least
// recently used one, so a flood of sessions without a credential ends its own before any
// agent's. Sessions in use (a call under way, an event stream open) are never ended to make
// room; each holds a connection, so the connection caps bound how far they can take the table
// past `total`.
//
// A session unused for `idle` ends. Every operation costs the same however many sessions are
// held: lookups by hash, idle sessions in lists by last use, owners in ordered sets by how
// many idle sessions they hold.
#ifndef OSTREL_MCP_SESSION_TABLE_H_
#define OSTREL_MCP_SESSION_TABLE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::mcp {

// Whom a session counts against.
struct SessionOwner {
  enum class Kind {
    kAddress,  // a client that sent no credential, by its address
    kAgent,    // an agent, by its identifier
  };
  Kind kind = Kind::kAddress;
  std::string key;  // unique across kinds

  static SessionOwner Address(std::string_view address) {
    return {Kind::kAddress, "address:" + std::string(address)};
  }
  static SessionOwner Agent(std::string_view agentID) {
    return {Kind::kAgent, "agent:" + std::string(agentID)};
  }
};

class SessionTable {
 public:
  using Steady = std::chrono::steady_clock;

  struct Limits {
    size_t per_owner = 32;
    size_t total = 10'000;
    std::chrono::milliseconds idle{std::chrono::minutes(30)};
  };

  struct Owner;

  // What the table keeps of a session; the endpoint's sessions derive from it. `id` and
  // `owner` (whom it is admitted against) are set before Admit and never change; the rest is
  // the table's, under its mutex, and says among other things whom it counts against now (a
  // Claim moves it).
  class Entry {
   public:
    virtual ~Entry() = default;
    std::string id;
    SessionOwner owner;

   private:
    friend class SessionTable;
    bool held_ = false;      // in the table
    int calls_ = 0;          // calls under way
    bool streaming_ = false; // an event stream open
    Steady::time_point lastUsed_;
    bool linked_ = false;    // in the idle lists
    std::list<Entry*>::iterator byUse_;    // its place among all idle sessions
    std::list<Entry*>::iterator inOwner_;  // its place among its owner's idle sessions
    Owner* owner_ = nullptr;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // An owner's sessions. Public only so that the ordered set of owners can name it.
  struct Owner {
    std::string key;
    SessionOwner::Kind kind = SessionOwner::Kind::kAddress;
    size_t held = 0;
    std::list<Entry*> idle;  // least recently used first
  };

  enum class Refusal {
    kNone,
    kOwnerBusy,  // the owner holds per_owner sessions, all of them in use
    kStopped,    // Stop has run
  };
  struct Admission {
    Refusal refusal = Refusal::kNone;
    size_t ownerHeld = 0;  // with kOwnerBusy: how many the owner holds
    // Sessions taken out to make room or because they expired: the caller closes them, after
    // Admit has returned (the table's mutex is not held then).
    std::vector<EntryPtr> ended;
  };

  // How a session is used while a request holds it.
  enum class Use {
    kTouch,   // a request that leaves nothing under way (a notification, a DELETE)
    kCall,    // a call under way until Release(kCall)
    kStream,  // the event stream open until Release(kStream)
  };
  struct Found {
    EntryPtr entry;         // null: no such session (or it had expired)
    bool conflict = false;  // kStream asked while a stream is open: nothing changed
    std::vector<EntryPtr> ended;  // an expired session taken out: close it
  };

  // `now` tells the time (tests pass their own).
  explicit SessionTable(Limits limits, std::function<Steady::time_point()> now = Steady::now);

  // Takes in `entry` (id and owner set), with one call under way: the request that opens it.
  // Makes room as the header says; refused, the entry is not held.
  Admission Admit(const EntryPtr& entry);
  // The session `id` with `use` begun (for kTouch: its last use moved to now).
  Found Find(const std::string& id, Use use);
  // Ends a use begun by Find or Admit (kCall, kStream). Harmless for a session no longer held.
  void Release(Entry& entry, Use use);
  // Counts the session against `owner` from now on (a use: its last use moves to now), making
  // room there as Admit does: the owner's least recently used idle sessions end. Nothing
  // changes when the session already counts against `owner`, is no longer held, or every
  // session of `owner` is in use; `moved` says whether it does now.
  struct Claimed {
    bool moved = false;
    std::vector<EntryPtr> ended;  // sessions taken out to make room: the caller closes them
  };
  Claimed Claim(const EntryPtr& entry, const SessionOwner& owner);
  // Takes the session out; false when it was not held.
  bool Forget(const EntryPtr& entry);
  // Refuses every later Admit and hands back every session held, to be closed.
  std::vector<EntryPtr> Stop();

  [[nodiscard]] size_t Size() const;

 private:
  // Owners of one kind ranked for eviction at the table's bound: most idle sessions first,
  // then the one whose least recently used idle session is oldest.
  struct Rank {
    size_t idle;
    Steady::time_point oldest;
    Owner* owner;
    bool operator<(const Rank& o) const {
      if (idle != o.idle) {
        return idle > o.idle;
      }
      if (oldest != o.oldest) {
        return oldest < o.oldest;
      }
      return owner < o.owner;
    }
  };

  // All REQUIRE mu_.
  void linkLocked(Entry& e);
  void unlinkLocked(Entry& e);
  void forgetLocked(Entry& e);
  // Takes the owner's rank out of (or back into) the ordered set around a change of its list.
  void unrankLocked(Owner& o);
  void rankLocked(Owner& o);
  // Ends sessions idle past the limit: the oldest are at the front, so this stops at the first
  // that is not.
  void expireLocked(Steady::time_point now, std::vector<EntryPtr>& ended);
  EntryPtr takeLocked(Entry* e, std::vector<EntryPtr>& ended);
  // Ends `key`'s least recently used idle sessions until it holds fewer than per_owner; false
  // when it holds per_owner all in use (`held` says how many).
  bool roomInOwnerLocked(const std::string& key, size_t& held, std::vector<EntryPtr>& ended);
  std::set<Rank>& ranksOf(const Owner& o) { return ranks_[static_cast<size_t>(o.kind)]; }

  const Limits limits_;
  const std::function<Steady::time_point()> now_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::unordered_map<std::string, EntryPtr> byId_;
  std::unordered_map<std::string, Owner> owners_;
  std::list<Entry*> idle_;  // every idle session, least recently used first
  // Owners with idle sessions, by kind (SessionOwner::Kind): owners by address give up theirs
  // first at the table's bound.
  std::set<Rank> ranks_[2];
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_SESSION_TABLE_H_
