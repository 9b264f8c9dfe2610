#include "plugin/toolserver/sidecar.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/platform/streams.h"
#include "base/stop_signals.h"
#include "mcp/client.h"
#include "mcp/connection.h"
#include "mcp/server.h"
#include "plugin/broker/command.h"
#include "plugin/toolserver/tool_server.h"

namespace ostrel::plugin {

namespace {

// Short names of the tools a host uses most.
const std::map<std::string, std::string, std::less<>>& aliases() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"connect", "ostrel_connect"},  {"status", "ostrel_status"},
      {"pending", "inbox_next"},      {"claim", "inbox_claim"},
      {"release", "inbox_release"},   {"ack", "inbox_ack"},
      {"reply", "inbox_reply"},       {"requests", "inbox_requests"},
      {"plan", "inbox_plan"},         {"outcome", "inbox_outcome"},
      {"decide", "inbox_decide"},     {"policy_set", "inbox_policy_set"}};
  return names;
}

// Every line of the sidecar goes through one writer, so a notice from a background task never
// lands inside a reply.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  tl::expected<void, std::string> write(const JSON& value) {
    std::string line = CanonicalJSON(value);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    const platform::WritePiece piece{line.data(), line.size()};
    if (platform::WriteAll(fd_, &piece, 1) != 0) {
      return tl::unexpected(std::string("write standard output: ") + std::strerror(errno));
    }
    return {};
  }

 private:
  int fd_;
  std::mutex mu_;
};

JSON readyLine() {
  JSON caps = JSON::object();
  for (const char* flag :
       {"end_to_end_encryption", "forward_secrecy", "encrypted_history_recovery",
        "push_mentions", "push_messages", "durable_inbox", "host_enqueue_required",
        "background_worker_required", "worker_claims", "commitments", "structured_outcomes",
        "approval_queue", "presence_heartbeat", "host_status_required"}) {
    caps[flag] = true;
  }
  return JSON{{"event", "ready"},
              {"protocol", kSidecarProtocol},
              {"instructions", pluginInstructions()},
              {"execution",
               {{"mode", "background_delegate"},
                {"foreground_execution", false},
                {"claim_required", true}}},
              {"capabilities", std::move(caps)}};
}

// The reply value of a tool result: its structured content, else its first text decoded as
// JSON (or the text itself), else null.
JSON resultValue(const JSON& result) {
  if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null()) {
    return *sc;
  }
  auto content = result.find("content");
  if (content != result.end() && content->is_array() && !content->empty()) {
    const JSON& first = (*content)[0];
    if (first.is_object() && first.contains("text") && first["text"].is_string()) {
      const std::string& text = first["text"].get_ref<const std::string&>();
      JSON decoded = JSON::parse(text, nullptr, false);
      return decoded.is_discarded() ? JSON(text) : decoded;
    }
  }
  return nullptr;
}

JSON replyOf(const JSON& id, tl::expected<JSON, std::string> outcome) {
  if (!outcome) {
    return JSON{{"id", id}, {"error", outcome.error()}};
  }
  return JSON{{"id", id}, {"result", std::move(*outcome)}};
}

}  // namespace

LineReader::LineReader(int fd, size_t maxLine) : fd_(fd), maxLine_(maxLine), in_(fd) {
  buf_.reserve(kSidecarFirstBuffer);
}

LineReader::~LineReader() = default;

void LineReader::Stop() {
  stopped_ = true;
  in_.Wake();
}

tl::expected<std::optional<std::string>, std::string> LineReader::next() {
  for (;;) {
    if (stopped_) {
      return std::nullopt;
    }
    if (auto nl = buf_.find('\n', start_); nl != std::string::npos) {
      if (nl - start_ > maxLine_) {
        return tl::unexpected("sidecar input line exceeds " + std::to_string(maxLine_) + " bytes");
      }
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      return line;
    }
    if (buf_.size() - start_ > maxLine_) {
      return tl::unexpected("sidecar input line exceeds " + std::to_string(maxLine_) + " bytes");
    }
    if (eof_) {
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return line;
      }
      return std::nullopt;
    }
    // Keep only the unread part, then grow (doubling, up to the limit and a newline) as needed.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (buf_.size() == buf_.capacity()) {
      buf_.reserve(std::min(std::max(buf_.capacity() * 2, kSidecarFirstBuffer), maxLine_ + 2));
    }
    const size_t room = std::max<size_t>(buf_.capacity() - buf_.size(), 1);
    const size_t old = buf_.size();
    buf_.resize(old + room);
    ssize_t n = in_.Read(buf_.data() + old, room);
    if (n == platform::WakeableReader::kWoken) {
      buf_.resize(old);
      return std::nullopt;
    }
    if (n < 0) {
      buf_.resize(old);
      return tl::unexpected(std::string("read standard input: ") + std::strerror(errno));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) {
      eof_ = true;
    }
  }
}

tl::expected<void, std::string> sidecar(const ContextPtr& ctx, PluginBroker& broker,
                                        const std::vector<JSON>& catalog, LineReader& in,
                                        int outFd) {
  auto writer = std::make_shared<LineWriter>(outFd);
  broker.notify = [writer](const ContextPtr&, const JSON& payload) {
    return writer->write(JSON{{"event", payload.value("kind", "")}, {"data", payload}});
  };
  auto server = broker.serverWithTools(catalog);
  auto [clientEnd, serverEnd] = mcp::MakeInMemoryPair();
  auto serving = Context::WithCancel(Context::Background());
  std::thread serve([&, conn = serverEnd.get()] { server->Serve(serving, *conn); });
  mcp::ClientOptions co;
  co.info = {std::string(kSidecarClientName), "1", ""};
  mcp::Client client(co, std::move(clientEnd));
  auto finish = [&] {
    broker.retireRuntime();  // the first step of every stop
    client.Close();
    serving->Cancel();
    serverEnd->Close();
    serve.join();
    // The owner bridge serves this tool server: the broker stops before the server goes.
    broker.close();
  };

  tl::expected<void, std::string> out;
  if (auto init = client.Connect(ctx); !init) {
    out = tl::unexpected(init.error().message);
  } else {
    out = writer->write(readyLine());
  }
  while (out) {
    auto line = in.next();
    if (!line) {
      out = tl::unexpected(line.error());
      break;
    }
    if (!*line) {
      break;
    }
    JSON req = JSON::parse(**line, nullptr, false);
    auto id = req.is_object() ? req.find("id") : req.end();
    auto method = req.is_object() ? req.find("method") : req.end();
    auto params = req.is_object() ? req.find("params") : req.end();
    if (!req.is_object() || id == req.end() || id->is_null() || method == req.end() ||
        !method->is_string() || (params != req.end() && !params->is_object())) {
      out = writer->write(JSON{{"id", nullptr}, {"error", kSidecarBadRequest}});
      continue;
    }
    const std::string name = method->get<std::string>();
    const JSON args = params != req.end() ? *params : JSON::object();
    tl::expected<JSON, std::string> outcome;
    if (name == "host_status") {
      auto c = args.find("connection");
      auto available = args.find("available");
      if (available == args.end() || !available->is_boolean()) {
        outcome = tl::unexpected(std::string(kSidecarBadHostStatus));
      } else if (auto ok = broker.hostStatus(
                     c != args.end() && c->is_string() ? c->get<std::string>() : "",
                     available->get<bool>());
                 !ok) {
        outcome = tl::unexpected(ok.error());
      } else {
        outcome = JSON{{"ok", true},
                       {"expires_in_seconds", std::chrono::seconds(kHostPresenceLifetime).count()}};
      }
    } else if (name == "tools") {
      auto list = client.ListTools(ctx);
      if (!list) {
        outcome = tl::unexpected(list.error().message);
      } else {
        JSON result{{"tools", list->tools}};
        if (!list->next_cursor.empty()) {
          result["nextCursor"] = list->next_cursor;
        }
        outcome = std::move(result);
      }
    } else {
      auto alias = aliases().find(name);
      const std::string tool = alias != aliases().end() ? alias->second : name;
      auto res = client.CallTool(ctx, tool, args);
      if (!res) {
        outcome = tl::unexpected(res.error().message);
      } else if (res->value("isError", false)) {
        outcome = tl::unexpected(CanonicalJSON(resultValue(*res)));
      } else {
        outcome = resultValue(*res);
      }
    }
    out = writer->write(replyOf(*id, std::move(outcome)));
  }
  finish();
  return out;
}

tl::expected<void, std::string> sidecarCommand(const std::vector<std::string>& args,
                                               cli::Streams io) {
  return runRuntime("sidecar", args, io.err,
                    [](PluginBroker& broker, const ContextPtr& root, StopSignalWatcher& signals) {
    LineReader reader(0);
    // As in `plugin`: a runtime file published after a connect loses its way in first.
    signals.Watch([&broker, root, &reader] {
      broker.retireRuntime();
      root->Cancel();
      reader.Stop();
    });
    auto result = sidecar(root, broker, clientCatalog(), reader, 1);
    // The watcher's stop action holds the reader: it ends before the reader goes.
    signals.Finish();
    return result;
  });
}

}  // namespace ostrel::plugin
