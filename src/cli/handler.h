// One run of a `listen` handler program: a fresh child in its own process group with a clean
// signal mask, its input written to its standard input, its standard output collected up to a
// bound, and its whole group killed when the run's context ends.
#ifndef OSTREL_CLI_HANDLER_H_
#define OSTREL_CLI_HANDLER_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"

namespace ostrel::cli {

inline constexpr size_t kMaxHandlerReply = 65536;
// How long the output may stay open once the handler has been killed.
inline constexpr std::chrono::seconds kHandlerDrainLimit{1};

// The handler's standard output: keeps at most kMaxHandlerReply bytes. A write past the limit
// keeps what still fits, marks the overflow and still counts as written in full, so the handler
// never sees a write error.
class LimitedReply {
 public:
  size_t Write(std::string_view bytes);
  [[nodiscard]] bool overflow() const { return overflow_; }
  [[nodiscard]] const std::string& bytes() const { return buf_; }
  // The output code page of the handler's console when it ended (platform::RunPiped), in which
  // replyText reads output that is not UTF-8; 0 when not known.
  void SetConsoleCodePage(unsigned cp) { consoleCodePage_ = cp; }
  [[nodiscard]] unsigned consoleCodePage() const { return consoleCodePage_; }

 private:
  std::string buf_;
  bool overflow_ = false;
  unsigned consoleCodePage_ = 0;
};

// The reply `out` of the handler `argv` as UTF-8 text (platform::ChildOutputText): what it wrote
// when that is UTF-8, else read in the code page its console ended in, where that is known. The
// error names the handler: "the output of <argv[0]> is not UTF-8 text", for one.
tl::expected<std::string, std::string> replyText(const std::vector<std::string>& argv,
                                                 const LimitedReply& out);

// How a child ended, as the error of a failed run: "exit status N" or "signal: <name>".
[[nodiscard]] std::string exitText(int status);

// Runs `argv` (argv[0] looked up on the search path when it has no slash) with `env` as its
// environment and `input` on its standard input; its standard error is this process's. When
// `ctx` ends first the process group is killed and the output is read for at most 1 second
// more. The error is the failure's message: it did not start, "exit status N", or "signal: ..."
// (a kill included). `out` also learns the code page the handler's console ended in.
tl::expected<void, std::string> runHandler(const ContextPtr& ctx,
                                           const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env,
                                           std::string_view input, LimitedReply& out);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_HANDLER_H_
