// The crypto states of one call that opens many items, each in the state of its own room: the
// decrypted export and the message list across channels. Every item is still one locked
// operation, run as withCrypto runs it: the process mutex and the state's lock file are taken
// for the item and released after it, and a state the item changed is written back before that,
// so other operations of this process and of other processes interleave between items. What the
// call keeps between items is what it already did:
// - the decoded state, used again while the file under the lock is still the file it decoded (a
//   descriptor kept open stops that file's inode from being reused, and its size and times rule
//   out a change in place), so an item whose key is in the archive neither reads, decodes nor
//   encodes the whole state;
// - the trust check (ensureCrypto), once per state file the call has read;
// - each epoch's verified roster.
#ifndef OSTREL_CLIENTCRYPTO_ROOM_STATES_H_
#define OSTREL_CLIENTCRYPTO_ROOM_STATES_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"
#include "clientcrypto/messages.h"
#include "clientcrypto/state.h"

namespace ostrel::clientcrypto {

class RoomStates {
 public:
  // One item. With `wantsChange` not null the operation must leave the state as it is: when it
  // would have to change it, it sets *wantsChange and returns at once, and is then run again on
  // the same state with null, as withCrypto would have run it.
  using ItemOp = std::function<tl::expected<JSON, std::string>(CryptoState&, bool* wantsChange)>;

  RoomStates();
  RoomStates(const RoomStates&) = delete;
  RoomStates& operator=(const RoomStates&) = delete;
  ~RoomStates();

  // Runs `op` on the state cfg.CryptoPath names under its locks, after ensureCrypto when `trust`
  // is set and that state has not been checked in this call. Errors, the checks of the file and
  // the write-back are withCrypto's.
  tl::expected<JSON, std::string> run(const ContextPtr& ctx, const client::Config& cfg,
                                      bool trust, const ItemOp& op);

  RosterCache& rosters() { return rosters_; }

  // The verified roster of `epoch` for the state cfg.CryptoPath names, when this call holds that
  // state and has fetched that roster already; else null. Reads and asks nothing, takes no lock:
  // for checking signatures ahead of the items (PageSignatures).
  [[nodiscard]] const RosterCache::Entry* cachedRoster(const client::Config& cfg,
                                                       int64_t epoch) const;

 private:
  struct Held;
  std::map<std::string, std::unique_ptr<Held>> held_;
  RosterCache rosters_;
};

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_ROOM_STATES_H_
