// The MCP tool calls of an encrypted connection. The service holds only ciphertext, so a tool
// that carries or reveals message content cannot simply be forwarded to it: the eleven local
// encryption tools run on this device, sends, searches, invitations and attachments take the
// locally encrypting REST paths, the event wait is decrypted here, membership changes of
// encrypted rooms stay under the creator's signature, and every other tool goes to the service's
// MCP endpoint unchanged over a session opened for that one call.
#ifndef OSTREL_CLIENTCRYPTO_TOOL_H_
#define OSTREL_CLIENTCRYPTO_TOOL_H_

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "client/config.h"
#include "inbox/local_tools.h"
#include "mcp/jsonrpc.h"

namespace ostrel::clientcrypto {

inline constexpr std::string_view kSelectRoom = "specify room_id to select the encrypted room";
inline constexpr std::string_view kBadEventResponse = "invalid encrypted event response";
inline constexpr std::string_view kEventRouting = "event routing was modified";
inline constexpr std::string_view kPresentBoolean = "provide present as a boolean";
inline constexpr std::string_view kAutomaticInvitesBoolean = "automatic_invites must be a boolean";
inline constexpr std::string_view kApproveArguments = "provide request_id and fingerprint";
inline constexpr std::string_view kRevokeArgument = "provide agent_id";
inline constexpr std::string_view kSavedConnectionChanged = "saved connection changed";

// How a local answer becomes an MCP tool result (inbox/local_tools.h): an error is one text item
// holding its message, flagged as an error, so a service error keeps its "HTTP <status>: <body>"
// text; a value is one text item holding its canonical JSON.
using inbox::localToolResult;

// Carries out one tool call of an encrypted connection and answers the MCP tool result.
//
// The caller supplies:
// - `ctx`: the call's cancellation and deadline;
// - `tool`: the tool name as the client called it;
// - `arguments`: the call's arguments; anything but an object reads as an empty object. A
//   caller that adds members of its own to the schema (the plugin's `connection`) removes them
//   first: every other member may be forwarded to the service unchanged;
// - `cfg`: the connection's Config with its crypto path (`encryption_deny` also works without
//   one: the denial then goes out as a plain call). `connection_path`, when set, names the
//   plugin connection record that `encryption_join_room` records the joined room in; without it
//   the join saves the command line's configuration file. The dispatcher works on its own copy.
//
// Refusals and handler failures come back as tool results flagged as errors. An error of the
// call itself comes only from opening the remote session, from the remote call (its error as
// the service's MCP endpoint sent it), or from encoding an answer.
// Thread-safe; holds no lock of its own (the handlers take the crypto locks they need).
mcp::Reply encryptedTool(const ContextPtr& ctx, std::string_view tool, const JSON& arguments,
                         const client::Config& cfg);

// The save step of `encryption_join_room`, with `cfg` as the join left it. Without a
// connection_path: the whole Config becomes the command line's configuration file. With one: the
// record there is read again just before writing; its `config` must still hold cfg's token and
// server (else kSavedConnectionChanged and nothing is written); cfg's crypto rooms are merged
// into it (entries of other writers kept, cfg's win for the same room; crypto_path only when
// empty) and the whole record is written back privately and atomically. Callers that share the
// record with other writers of their process (the plugin's broker) call it under their lock.
tl::expected<void, std::string> saveJoinedConfig(const client::Config& cfg);

// The merge of saveJoinedConfig on a typed Config: `saved` gains `joined`'s crypto rooms (its
// own kept unless `joined` names the same room) and, when it has none, its crypto path.
void mergeJoinedRooms(client::Config& saved, const client::Config& joined);

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_TOOL_H_
