// One run of a flag-parsed command: its word, the shared flags as parsed, the configuration of
// the selected identity and the process streams. Each command of the table reads what it needs.
#ifndef OSTREL_CLI_COMMAND_H_
#define OSTREL_CLI_COMMAND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "cli/frontend.h"
#include "client/config.h"

namespace ostrel::cli {

struct Flags {
  std::string identity, server, name, workspace, token;
  bool tokenStdin = false, e2ee = false;
  std::string fingerprint, agent, invite, channel, room, text, sharingPurpose, sharingContext,
      metadata, agentMetadata, mentions, attachments, key, query;
  int64_t after = 0, before = 0;
  std::string out, file, keyFile, automaticInvites, requireJoinApproval, requestID, decision;
  bool e2eeGiven = false;
  std::vector<std::string> positional;
};

struct Invocation {
  std::string word;
  Flags flags;
  client::Config cfg;
  Streams io;
  // Set by a command whose result reports a failure of its own (a tool result with isError):
  // the result is printed as any other, and the program exits 1 so that a script sees it.
  bool resultIsFailure = false;
};

// What a command prints with `out`, or its error line.
using CommandResult = tl::expected<JSON, std::string>;

// The command of `word`, or nothing for a word that has none. `connect` and `mcp` are not in
// this table: they run before the credential test.
using CommandFn = CommandResult (*)(Invocation& inv);
CommandFn FindCommand(const std::string& word);
// The words of that table.
std::vector<std::string> TableWords();


// `connect`: connects, joins, resumes a pending join or verifies a saved credential.
CommandResult ConnectCommand(Invocation& inv);
// `call`: one tool of the server's catalog over a remote MCP session.
CommandResult CallCommand(Invocation& inv);
// `mcp`: connects when needed, then runs the stdio bridge.
CommandResult McpCommand(Invocation& inv);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_COMMAND_H_
