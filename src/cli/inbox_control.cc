#include "cli/inbox_control.h"

#include <cstdlib>
#include <map>
#include <thread>

#include "cli/flags.h"
#include "client/config.h"
#include "core/common/env.h"
#include "inbox/inbox.h"
#include "inbox/request_tools.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "mcp/server.h"

namespace ostrel::cli {

namespace {

constexpr std::string_view kControllerName = "ostrel-controller";

const std::map<std::string, std::string, std::less<>>& actions() {
  static const std::map<std::string, std::string, std::less<>> kActions = {
      {"requests", "inbox_requests"},
      {"decide", "inbox_decide"},
      {"policy_set", "inbox_policy_set"},
      {"plan", "inbox_plan"}};
  return kActions;
}

// One JSON object from `in`: more than the bound is refused rather than cut off.
tl::expected<JSON, std::string> readArguments(std::istream& in) {
  std::string buf(kMaxControllerInput + 1, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) {
    return tl::unexpected(std::string("read standard input: I/O error"));
  }
  buf.resize(static_cast<size_t>(in.gcount()));
  if (buf.size() > kMaxControllerInput) {
    return tl::unexpected("controller input exceeds " + std::to_string(kMaxControllerInput) +
                          " bytes");
  }
  auto value = ParseGenericJSON(buf);
  if (!value) {
    return tl::unexpected(value.error());
  }
  if (!value->is_object()) {
    return tl::unexpected(std::string("controller input must be a JSON object"));
  }
  return *value;
}

ConnectionControlFn& connectionControl() {
  static ConnectionControlFn fn = nullptr;
  return fn;
}

}  // namespace

void SetConnectionControl(ConnectionControlFn fn) { connectionControl() = fn; }

tl::expected<JSON, std::string> callPrivately(mcp::Server& server, const std::string& tool,
                                              const JSON& arguments) {
  const mcp::Implementation self{std::string(kControllerName),
                                 std::string(client::kClientVersion), ""};
  auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
  auto serving = Context::WithCancel(Context::Background());
  std::thread serve([&, conn = serverEnd.get()] { server.Serve(serving, *conn); });
  mcp::ClientOptions co;
  co.info = self;
  mcp::Client client(co, std::move(clientEnd));

  tl::expected<JSON, std::string> out;
  if (auto init = client.Connect(Context::Background()); !init) {
    out = tl::unexpected(init.error().message);
  } else if (auto res = client.CallTool(Context::Background(), tool, arguments); !res) {
    out = tl::unexpected(res.error().message);
  } else if (res->value("isError", false)) {
    out = tl::unexpected(CanonicalJSON(res->value("content", JSON::array())));
  } else {
    out = res->value("structuredContent", JSON::object());
  }
  client.Close();
  serving->Cancel();
  serve.join();
  return out;
}

tl::expected<void, std::string> inboxControl(const std::vector<std::string>& args, Streams io) {
  const std::string envState = core::EnvText("OSTREL_STATE_DIR");
  const std::string envSenders = core::EnvText("OSTREL_ALLOW_SENDERS");
  FlagSet fs("inbox-control");
  auto* connection = fs.String("connection", "", "Private plugin/sidecar connection handle");
  auto* stateDir = fs.String("state-dir", envState, "Private connection directory");
  auto* action = fs.String("action", "requests", "requests, decide, policy_set, or plan");
  auto* senders = fs.String("allow-senders", envSenders, "Standalone CLI identity sender scope");
  std::string error;
  switch (fs.Parse(args, &error)) {
    case FlagSet::Outcome::kHelp:
      io.err << fs.Usage();
      io.err.flush();
      return {};
    case FlagSet::Outcome::kError:
      io.err << error << "\n" << fs.Usage();
      io.err.flush();
      return tl::unexpected(error);
    case FlagSet::Outcome::kOk:
      break;
  }
  auto tool = actions().find(*action);
  if (tool == actions().end()) {
    return tl::unexpected(std::string("unsupported controller action"));
  }
  JSON arguments = JSON::object();
  if (*action != "requests") {
    auto read = readArguments(io.in);
    if (!read) {
      return tl::unexpected(read.error());
    }
    arguments = std::move(*read);
  }
  tl::expected<JSON, std::string> result;
  if (!connection->empty()) {
    // A handle names a connection of the harness plugin's broker, which owns those inboxes.
    if (connectionControl() == nullptr) {
      return tl::unexpected(std::string(
          "inbox-control -connection: plugin connections are not supported by this build of "
          "ostrel"));
    }
    result = connectionControl()(*stateDir, *connection, tool->second, std::move(arguments));
  } else {
    auto opened = inbox::Inbox::openInbox(*senders, client::load());
    if (!opened) {
      return tl::unexpected(opened.error());
    }
    {
      mcp::ServerOptions so;
      so.info = {std::string(kControllerName), std::string(client::kClientVersion), ""};
      mcp::Server server(so);
      inbox::addRequestTools(server, inbox::singleInbox(**opened));
      result = callPrivately(server, tool->second, arguments);
    }
    (*opened)->close();
  }
  if (!result) {
    return tl::unexpected(result.error());
  }
  io.out << CanonicalJSON(*result) << '\n';
  io.out.flush();
  return {};
}

}  // namespace ostrel::cli
