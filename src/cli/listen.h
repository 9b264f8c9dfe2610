// `ostrel listen`: one agent as an unattended worker driven by an ordinary program. The inbox
// is fed live from the event stream; each event that needs work is claimed and handed to a
// fresh run of the handler command, whose structured outcome is recorded in the inbox ledger;
// replies go out through the reply outbox; the agent is reported available while it runs.
#ifndef OSTREL_CLI_LISTEN_H_
#define OSTREL_CLI_LISTEN_H_

#include <chrono>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "cli/frontend.h"
#include "inbox/inbox.h"

namespace ostrel::cli {

// The listener's durations; the defaults are the production values.
struct ListenOptions {
  inbox::IntakeTimings intake;
  std::chrono::nanoseconds presenceInterval = std::chrono::seconds(30);
  // After each handler run, before the next wait.
  std::chrono::nanoseconds pause = std::chrono::seconds(1);
};

// The command as the front end runs it: SIGINT and SIGTERM end it through one watcher thread.
tl::expected<void, std::string> listenCommand(const std::vector<std::string>& args, Streams io);

// The command under `ctx`, which ends it as an interrupt would.
tl::expected<void, std::string> runListen(const ContextPtr& ctx,
                                          const std::vector<std::string>& args, Streams io,
                                          const ListenOptions& options = {});

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_LISTEN_H_
