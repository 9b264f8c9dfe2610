// `ostrel watch`: the agent's event feed printed as it arrives, one JSON object per line, from
// a starting cursor on and without end. No inbox and no saved cursor: a live view.
#ifndef OSTREL_CLI_WATCH_H_
#define OSTREL_CLI_WATCH_H_

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include <tl/expected.hpp>

#include "base/context.h"
#include "client/config.h"

namespace ostrel::cli {

inline constexpr size_t kWatchMaxLine = size_t{2} << 20;

struct WatchOptions {
  std::chrono::milliseconds retryDelay{3000};   // after a request error
  std::chrono::milliseconds reopenDelay{1000};  // after the stream ended or broke
};

// Requests /events?after=<cursor> through the routed REST layer, prints every "data: " line
// whose JSON carries an integer `seq` exactly as received and moves the cursor to it. On an
// encrypted connection each event first passes the inbox's event check: withheld events only
// move the cursor, a verdict on one event goes to `err` as "ostrel: event N: ..." and the feed
// goes on, and an undecodable event or a failed check ends the call with that error. Request
// errors go to `err` as one line each. Runs until `ctx` ends (the command passes one that never does);
// returns an error only for what it cannot do at all.
tl::expected<void, std::string> watch(const ContextPtr& ctx, int64_t after, const client::Config& cfg,
                                      std::ostream& out, std::ostream& err,
                                      const WatchOptions& options = {});

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_WATCH_H_
