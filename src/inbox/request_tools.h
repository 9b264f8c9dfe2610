// The inbox's operations as local MCP tools: the five request tools of the controller
// (snapshot, plan, outcome, decision, standing policy) and the worker's claim and release. Any
// local server that serves an inbox registers them: the stdio bridge with a wake mode, the
// private server of `inbox-control`, and the harness plugin's tool server.
#ifndef OSTREL_INBOX_REQUEST_TOOLS_H_
#define OSTREL_INBOX_REQUEST_TOOLS_H_

#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/record.h"
#include "base/schema.h"
#include "inbox/inbox.h"
#include "mcp/server.h"

namespace ostrel::inbox {

// Given a tool's `connection` argument (empty when absent), the inbox to act on. A server with
// one inbox ignores the argument; a server of several connections resolves it.
using InboxResolver = std::function<tl::expected<Inbox*, std::string>(const std::string&)>;

// A resolver that always answers `in`.
[[nodiscard]] InboxResolver singleInbox(Inbox& in);

// Registers inbox_requests, inbox_plan, inbox_outcome, inbox_decide and inbox_policy_set, in
// that order. A resolver or operation error is an error tool result carrying its text; a
// success is a structured result.
void addRequestTools(mcp::Server& server, InboxResolver resolve);

// addRequestTools, then inbox_claim and inbox_release.
void addClaimTools(mcp::Server& server, const InboxResolver& resolve);

// The tool arguments as a record: an object (null counts as empty) holding every member the
// record's schema requires, nested records included, and decoding without a type error.
tl::expected<JSON, std::string> checkArguments(const JSON& schema, const JSON& arguments);

// The arguments of a tool whose input schema is inferred from record T, checked as above and
// decoded into T.
template <class T>
tl::expected<T, std::string> toolInput(const JSON& arguments) {
  static const JSON kSchema = SchemaFor<T>();
  auto checked = checkArguments(kSchema, arguments);
  if (!checked) {
    return tl::unexpected(checked.error());
  }
  return FromGeneric<T>(*checked);
}

// A claim argument as the token list of the inbox operations: none when empty.
[[nodiscard]] inline std::vector<std::string> claimTokens(const std::string& claim) {
  return claim.empty() ? std::vector<std::string>{} : std::vector<std::string>{claim};
}

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_REQUEST_TOOLS_H_
