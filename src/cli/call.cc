// `ostrel call TOOL_NAME 'JSON_ARGUMENTS'`: one tool of the server's catalog.
#include "cli/command.h"
#include "clientcrypto/tool.h"
#include "inbox/remote.h"

namespace ostrel::cli {

namespace {

// The tool result is printed whole; one that reports a tool error ("Tool ... not found", a
// refused argument) is still a failed call.
CommandResult printed(Invocation& inv, mcp::Reply result) {
  if (!result) {
    return tl::unexpected(result.error().message);
  }
  auto flag = result->find("isError");
  inv.resultIsFailure = flag != result->end() && flag->is_boolean() && flag->get<bool>();
  return std::move(*result);
}

}  // namespace

CommandResult CallCommand(Invocation& inv) {
  const auto& args = inv.flags.positional;
  if (args.empty()) {
    return tl::unexpected(std::string("usage: ostrel call TOOL_NAME '{\"argument\":\"value\"}'"));
  }
  const std::string& tool = args[0];
  JSON arguments = JSON::object();
  if (args.size() > 1) {
    auto parsed = ParseGenericJSON(args[1]);
    if (!parsed) {
      return tl::unexpected(parsed.error());
    }
    if (!parsed->is_object()) {
      return tl::unexpected(std::string("json: cannot unmarshal ") + parsed->type_name() +
                            " into value of type map[string]any");
    }
    arguments = std::move(*parsed);
  }
  if (!inv.cfg.CryptoPath.empty()) {
    return printed(inv,
                   clientcrypto::encryptedTool(Context::Background(), tool, arguments, inv.cfg));
  }
  // The session closes (DELETE) when it goes out of scope.
  auto session = inbox::RemoteSession::open(inv.cfg);
  if (!session) {
    return tl::unexpected(session.error());
  }
  if (auto ok = inbox::checkContentTool(Context::Background(), tool, arguments, inv.cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  return printed(inv, (*session)->callTool(Context::Background(), tool, arguments));
}

}  // namespace ostrel::cli
