// `ostrel call TOOL_NAME 'JSON_ARGUMENTS'`: one tool of the server's catalog.
#include <algorithm>
#include <array>
#include <string_view>

#include "cli/command.h"
#include "cli/remote.h"
#include "client/rest.h"

namespace ostrel::cli {

using client::call;
using client::kEncryptedNotBuilt;
using client::requirePlainChannel;

namespace {

// Tools that write or read content of a channel named by their channel_id argument.
constexpr std::array<std::string_view, 6> kContentTools = {
    "a2a_tasks", "a2a_enable", "message_send", "a2a_task_update", "messages_search",
    "attachment_upload"};

bool contentTool(std::string_view tool) {
  return std::find(kContentTools.begin(), kContentTools.end(), tool) != kContentTools.end();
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
    return tl::unexpected(std::string(kEncryptedNotBuilt));
  }
  auto session = remote(inv.cfg);
  if (!session) {
    return tl::unexpected(session.error());
  }
  struct Closer {
    mcp::Client& c;
    ~Closer() { c.Close(); }
  } closer{**session};
  if (contentTool(tool)) {
    auto ch = arguments.find("channel_id");
    if (ch != arguments.end() && ch->is_string()) {
      if (auto ok = requirePlainChannel(Context::Background(), ch->get<std::string>(), inv.cfg);
          !ok) {
        return tl::unexpected(ok.error());
      }
    }
  }
  auto result = (*session)->CallTool(Context::Background(), tool, arguments);
  if (!result) {
    return tl::unexpected(result.error().message);
  }
  return *result;
}

}  // namespace ostrel::cli
