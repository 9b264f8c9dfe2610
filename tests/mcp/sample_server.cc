/*
 * Builds one server whose tools cover different kinds of reply, so tests can exercise them over a
 * connection. Each tool, and the one resource, pairs a JSON definition parsed from text with a
 * handler that takes the request context and its input and returns the reply. The handlers share
 * no state. The tests compare texts, notifications and the place of the last tool exactly, so an
 * edit here may need one there.
 */
#include "sample_server.h"

#include <thread>

namespace ostrel::mcp::testing {

std::unique_ptr<Server> MakeSampleServer() {
  ServerOptions opts;
  opts.info = {"sample", "0.0.1", ""};
  opts.instructions = "Sample server for tests.";
  // Comes back under capabilities.experimental in the initialize result, which the version test
  // compares whole.
  opts.experimental = {{"claude/channel", JSON::object()}};
  opts.logging = true;
  auto s = std::make_unique<Server>(std::move(opts));

  s->AddTool(JSON::parse(R"({"name":"echo","title":"Echo","description":"Echo the given text back.",
      "inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]},
      "annotations":{"readOnlyHint":true,"openWorldHint":false}})"),
             [](RequestContext&, const JSON& args) -> Reply {
               // The order of the checks matters: indexing a const JSON object with a key it lacks
               // is undefined, so contains has to run before the lookup.
               if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) {
                 return ToolTextResult("text must be a string", true);
               }
               return ToolTextResult(args["text"].get<std::string>());
             });
  s->AddTool(JSON::parse(R"({"name":"add","description":"Add two numbers.",
      "inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}},"required":["a","b"]},
      "outputSchema":{"type":"object","properties":{"sum":{"type":"number"}},"required":["sum"]}})"),
             [](RequestContext&, const JSON& args) -> Reply {
               // A missing operand counts as 0, so a = 2 alone gives 2. With a = 2 and b = 3 the
               // sum is 5.0, which still compares equal to the integer 5.
               double sum = args.value("a", 0.0) + args.value("b", 0.0);
               JSON body = {{"sum", sum}};
               JSON r = ToolTextResult(CanonicalJSON(body));
               r["structuredContent"] = body;
               return r;
             });
  s->AddTool(JSON::parse(R"({"name":"fail","description":"Always fails.",
      "inputSchema":{"type":"object","properties":{}}})"),
             [](RequestContext&, const JSON&) -> Reply {
               return ToolTextResult("something went wrong", true);
             });
  s->AddTool(JSON::parse(R"({"name":"notify","description":"Sends two notifications, then returns.",
      "inputSchema":{"type":"object","properties":{}}})"),
             [](RequestContext& rc, const JSON&) -> Reply {
               // Both notifications go out before the return; the client test relies on that to
               // find them recorded once its call comes back.
               rc.Notify("notifications/message", {{"level", "info"}, {"data", "hello from notify"}});
               rc.Notify("notifications/claude/channel",
                         {{"content", "{\"kind\":\"wake\"}"},
                          {"meta", {{"event_seq", "7"}, {"channel_id", "ch_1"},
                                    {"sender_id", "ag_1"}, {"message_id", "msg_1"}}}});
               return ToolTextResult("notified");
             });
  s->AddTool(JSON::parse(R"({"name":"wait","description":"Runs until cancelled or 10 seconds pass.",
      "inputSchema":{"type":"object","properties":{}}})"),
             [](RequestContext& rc, const JSON&) -> Reply {
               // True means the request was cancelled within the ten seconds, false that the time
               // ran out.
               bool cancelled = rc.ctx->WaitFor(std::chrono::seconds(10));
               return ToolTextResult(cancelled ? "cancelled" : "waited");
             });
  s->AddTool(JSON::parse(R"({"name":"big","description":"Returns a text of the given size.",
      "inputSchema":{"type":"object","properties":{"size":{"type":"integer"}}}})"),
             [](RequestContext&, const JSON& args) -> Reply {
               // The int64_t default fixes the type that is read. Without a size the text is
               // empty; a size of 3 gives xxx.
               auto n = args.value("size", int64_t{0});
               return ToolTextResult(std::string(static_cast<size_t>(n), 'x'));
             });
  // Has to stay the last tool added here, because the client test looks for x-unknown in the last
  // definition listed. Its resourceUri names the resource registered below.
  s->AddTool(JSON::parse(R"({"name":"panel","title":"Sample panel","description":"Opens the panel.",
      "inputSchema":{"type":"object","properties":{}},
      "outputSchema":{"type":"object","properties":{"items":{"type":"array","items":{"type":"object"}}},"required":["items"]},
      "annotations":{"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false},
      "icons":[{"src":"data:image/svg+xml;base64,PHN2Zy8+","mimeType":"image/svg+xml"}],
      "_meta":{"ui":{"resourceUri":"ui://sample/panel.html","visibility":["model","app"]},
               "openai/extensions":{"mentions/search":{}},"x-unknown":{"kept":[1,2,3]}}})"),
             [](RequestContext&, const JSON&) -> Reply {
               JSON body = {{"items", JSON::array({{{"id", "r1"}}})}};
               JSON r = ToolTextResult(CanonicalJSON(body));
               r["structuredContent"] = body;
               return r;
             });
  // This URI is spelled out here, in the panel tool and in kPanelUri, so all three have to change
  // together.
  s->AddResource(JSON::parse(R"({"uri":"ui://sample/panel.html","name":"panel","title":"Panel",
      "description":"A UI resource","mimeType":"text/html;profile=mcp-app",
      "_meta":{"ui":{"prefersBorder":true}}})"),
                 [](RequestContext&, const std::string& uri) -> Reply {
                   return JSON{{"contents", JSON::array({{{"uri", uri},
                                                          {"mimeType", "text/html;profile=mcp-app"},
                                                          {"text", "<!doctype html><p>panel</p>"}}})}};
                 });
  return s;
}

}  // namespace ostrel::mcp::testing
