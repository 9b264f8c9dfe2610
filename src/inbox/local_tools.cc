/*
 * Describes the local encryption tools and routes calls to them. One static table feeds both the
 * JSON descriptors that localCryptoTools returns and the name test in isLocalCryptoTool. Calls go
 * through callEncryptedTool to a function that SetEncryptedTool installs at run time, so it must
 * be set before a call can do more than return the not-built message. The localToolResult
 * overloads turn plain text, or an answer that may have failed, into tool results.
 */
#include "inbox/local_tools.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include "client/rest.h"
#include "mcp/server.h"

namespace ostrel::inbox {

namespace {

// The pointers are not owned; the table fills them with string literals, which last for the whole
// program.
struct Arg {
  const char* name;
  const char* type;
  const char* description;  // nullptr: none
  bool required;
};

struct Def {
  const char* name;
  const char* description;
  std::vector<Arg> args;
  // Adds an optional room_id to the schema. Joining a room is the one tool without it.
  bool roomArgument;
};

constexpr const char* kRoomID =
    "Encrypted room to operate on; specify it for room management and recovery when this "
    "connection has multiple encrypted rooms";

// Built once on first use and shared by reference afterwards. A new entry is advertised and
// recognized by name at once, but the installed function must handle it too, since
// callEncryptedTool does not consult this table.
const std::vector<Def>& defs() {
  static const std::vector<Def> kDefs = {
      {"encryption_join_room",
       "Join another encrypted room with this existing workspace agent. Creates fresh local keys "
       "only for that room.",
       {{"invite", "string", "Encrypted invitation supplied by the room creator", true}},
       false},
      {"encryption_rejections",
       "Inspect locally quarantined encrypted messages. These messages were rejected and cannot "
       "trigger workers; their signed sender IDs remain available for review and revocation.",
       {},
       true},
      {"encryption_rotate",
       "Refresh this encrypted room's MLS group keys. The local creator performs the update; no "
       "key material enters this tool.",
       {},
       true},
      {"encryption_history_backup",
       "Save an encrypted local history backup without credentials or live MLS state. Keep its "
       "history key separately in private backup storage.",
       {{"out", "string", "Private output file path; existing files are never overwritten",
         true}},
       true},
      {"encryption_history_restore",
       "Import an explicitly selected encrypted history backup after joining the same encrypted "
       "room. This restores history only; it never rolls back live encryption state.",
       {{"file", "string", "History backup path", true},
        {"key_file", "string", "Owner-only recovery key file path; never supply the key itself",
         true}},
       true},
      {"encryption_admission_policy",
       "Read or change creator-local admission policy. Automatic invitations authorize one device "
       "proving possession of a client-held secret. Set automatic_invites=false to require "
       "manual fingerprint verification and invalidate outstanding automatic invitations. Only "
       "change with owner authorization.",
       {{"automatic_invites", "boolean", nullptr, false}},
       true},
      {"encryption_requests",
       "List pending encryption devices. Verify the fingerprint through the existing "
       "conversation with the joining device.",
       {},
       true},
      {"encryption_approve",
       "Approve one device only after the account owner authorizes its verified fingerprint. The "
       "local creator signs membership; private keys never enter tool arguments.",
       {{"request_id", "string", "Pending request ID", true},
        {"fingerprint", "string",
         "Full 64-character fingerprint obtained from the joining device through a trusted "
         "conversation",
         true}},
       true},
      {"encryption_deny",
       "Decline one pending encryption device after the owner decides not to admit it.",
       {{"request_id", "string", "Pending request ID", true}},
       true},
      {"encryption_revoke",
       "Remove an encrypted member from future messages. Requires owner authorization. "
       "Previously received content cannot be recalled.",
       {{"agent_id", "string", "Agent to revoke", true}},
       true},
      {"attachment_download",
       "Download and decrypt an attachment locally. Returns its original name and base64 "
       "content.",
       {{"attachment_id", "string", "Attachment ID", true}},
       true},
  };
  return kDefs;
}

}  // namespace

// Builds fresh JSON on each call. For encryption_deny the properties are request_id and room_id,
// and required holds request_id alone.
std::vector<JSON> localCryptoTools() {
  std::vector<JSON> out;
  for (const Def& d : defs()) {
    JSON properties = JSON::object();
    // Starts as an array so that a tool without required arguments still gets an empty list, not
    // null.
    JSON required = JSON::array();
    for (const Arg& a : d.args) {
      JSON s{{"type", a.type}};
      // An argument without a description gets no such key: automatic_invites ends up with its
      // type alone.
      if (a.description != nullptr) {
        s["description"] = a.description;
      }
      properties[a.name] = std::move(s);
      if (a.required) {
        required.push_back(a.name);
      }
    }
    if (d.roomArgument) {
      properties["room_id"] = JSON{{"type", "string"}, {"description", kRoomID}};
    }
    out.push_back(JSON{{"name", d.name},
                       {"description", d.description},
                       {"inputSchema", JSON{{"type", "object"},
                                            {"properties", std::move(properties)},
                                            {"required", std::move(required)}}}});
  }
  return out;
}

// Compares whole names, case included, so a prefix or another spelling does not match.
bool isLocalCryptoTool(std::string_view tool) {
  const auto& d = defs();
  return std::any_of(d.begin(), d.end(), [&](const Def& x) { return tool == x.name; });
}

// Passes true as the second argument, which the success path in the overload below leaves at its
// default.
JSON localToolResult(std::string_view text) {
  return mcp::ToolTextResult(std::string(text), true);
}

// A failed answer still comes back as a value: its error text becomes a tool result. The
// unexpected branch is left for a discarded JSON value, which has no content to encode.
tl::expected<JSON, std::string> localToolResult(const tl::expected<JSON, std::string>& answer) {
  if (!answer) {
    // The explicit view selects the text overload above.
    return localToolResult(std::string_view(answer.error()));
  }
  if (answer->is_discarded()) {
    return tl::unexpected(std::string("json: unsupported value"));
  }
  return mcp::ToolTextResult(CanonicalJSON(*answer));
}

namespace {
// Null until a function is installed. Atomic, so installing and calling may happen on different
// threads.
std::atomic<EncryptedToolFn> gEncryptedTool{nullptr};
}  // namespace

// Replaces any earlier function; storing null brings back the not-built answer.
void SetEncryptedTool(EncryptedToolFn fn) { gEncryptedTool.store(fn); }

mcp::Reply callEncryptedTool(const ContextPtr& ctx, std::string_view tool, const JSON& arguments,
                             const client::Config& cfg) {
  // Loaded once into a local, so the null check and the call use the same pointer even if
  // SetEncryptedTool runs in between.
  EncryptedToolFn fn = gEncryptedTool.load();
  if (fn == nullptr) {
    // Without an installed function the caller gets a normal tool result carrying this text, and
    // the arguments are not looked at.
    return localToolResult(client::kEncryptedNotBuilt);
  }
  return fn(ctx, tool, arguments, cfg);
}

}  // namespace ostrel::inbox
