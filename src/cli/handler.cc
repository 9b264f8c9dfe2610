#include "cli/handler.h"

#include <algorithm>

#include "base/platform/process.h"

namespace ostrel::cli {

size_t LimitedReply::Write(std::string_view bytes) {
  size_t room = kMaxHandlerReply - buf_.size();
  if (bytes.size() > room) {
    overflow_ = true;
  }
  buf_.append(bytes.substr(0, std::min(room, bytes.size())));
  return bytes.size();
}

tl::expected<std::string, std::string> replyText(const std::vector<std::string>& argv,
                                                 const LimitedReply& out) {
  auto text = platform::ChildOutputText(argv, out.bytes(), out.consoleCodePage());
  if (!text) {
    return tl::unexpected("the output of " + (argv.empty() ? std::string() : argv[0]) + " is " +
                          text.error());
  }
  return text;
}

std::string exitText(int status) { return platform::WaitStatusText(status); }

tl::expected<void, std::string> runHandler(const ContextPtr& ctx,
                                           const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env,
                                           std::string_view input, LimitedReply& out) {
  if (argv.empty()) {
    return tl::unexpected(std::string("no handler command"));
  }
  // A process group (a job on Windows) of its own, so a kill reaches the children it starts.
  platform::PipedRun run;
  run.argv = argv;
  run.env = env;
  run.input = input;
  run.onOutput = [&out](std::string_view bytes) { out.Write(bytes); };
  run.drainLimit = kHandlerDrainLimit;
  bool killed = false;
  unsigned codePage = 0;
  auto status = platform::RunPiped(ctx, run, &killed, &codePage);
  out.SetConsoleCodePage(codePage);
  if (!status) {
    return tl::unexpected(status.error());
  }
  if (killed) {
    return tl::unexpected(std::string("signal: killed"));
  }
  if (!platform::WaitStatusSuccess(*status)) {
    return tl::unexpected(exitText(*status));
  }
  return {};
}

}  // namespace ostrel::cli
