// A scripted Codex app-server for the worker tests, given to `ostrel worker` as --codex-bin. It
// speaks the app-server's line protocol on its standard streams and plays the script named by
// OSTREL_TEST_CODEX_SCRIPT (a JSON file); every request it gets and every answer the worker
// gives to its own requests is appended to the file OSTREL_TEST_CODEX_LOG, one JSON per line.
//
// Script keys:
//   thread          the task identifier thread/start answers (default "thread-1")
//   resume_thread   what thread/resume answers instead of the identifier it was asked for
//   no_thread       thread/start and thread/resume answer {"thread": {}}
//   initialize_error  answer initialize with this error, after writing "codex: <it>" on stderr
//   close_after_thread  end the output once the task is bound
//   turns           a list with one action list per turn/start, in order (the last repeats)
// Actions of a turn:
//   {"call": tool, "arguments": {...}}   item/tool/call; "$seq" and "$seq-1" in argument values
//                                         stand for the event's sequence number (and one less),
//                                         "$channel" for the channel of its message
//   {"request": method}                  another server request (an approval)
//   {"complete": status, "thread": id}   turn/completed, for this task unless "thread" is given
//   {"sleep_ms": n}                      a pause
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using JSON = nlohmann::json;

std::string logPath;

void logLine(const JSON& entry) {
  if (logPath.empty()) {
    return;
  }
  std::ofstream(logPath, std::ios::app) << entry.dump() << "\n";
}

void send(const JSON& frame) {
  std::cout << frame.dump() << "\n";
  std::cout.flush();
}

// The next frame from the worker; exits at the end of input.
JSON next() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::exit(0);
  }
  return JSON::parse(line, nullptr, false);
}

JSON substitute(const JSON& v, int64_t seq, const std::string& channel) {
  if (v.is_string()) {
    if (v == "$seq") {
      return seq;
    }
    if (v == "$seq-1") {
      return seq - 1;
    }
    if (v == "$channel") {
      return channel;
    }
    return v;
  }
  if (v.is_object()) {
    JSON out = JSON::object();
    for (const auto& [k, item] : v.items()) {
      out[k] = substitute(item, seq, channel);
    }
    return out;
  }
  if (v.is_array()) {
    JSON out = JSON::array();
    for (const auto& item : v) {
      out.push_back(substitute(item, seq, channel));
    }
    return out;
  }
  return v;
}

int serverRequests = 0;

// Sends a request of the app-server and waits for the worker's answer, which is logged.
void ask(const std::string& method, const JSON& params, const std::string& tool) {
  const std::string id = "srv-" + std::to_string(++serverRequests);
  send(JSON{{"id", id}, {"method", method}, {"params", params}});
  for (;;) {
    JSON m = next();
    if (m.is_object() && m.value("id", JSON()) == id && !m.contains("method")) {
      JSON entry{{"answer_to", method}, {"tool", tool}};
      if (m.contains("result")) {
        entry["result"] = m["result"];
      }
      if (m.contains("error")) {
        entry["error"] = m["error"];
      }
      logLine(entry);
      return;
    }
  }
}

}  // namespace

int main() {
  const char* scriptPath = std::getenv("OSTREL_TEST_CODEX_SCRIPT");
  if (const char* l = std::getenv("OSTREL_TEST_CODEX_LOG")) {
    logPath = l;
  }
  JSON script = JSON::object();
  if (scriptPath != nullptr) {
    std::ifstream in(scriptPath);
    std::stringstream s;
    s << in.rdbuf();
    script = JSON::parse(s.str(), nullptr, false);
    if (!script.is_object()) {
      std::cerr << "codex script is not a JSON object\n";
      return 2;
    }
  }
  const std::string thread = script.value("thread", "thread-1");
  const JSON turns = script.value("turns", JSON::array());
  size_t turnCount = 0;
  for (;;) {
    JSON m = next();
    if (!m.is_object() || !m.contains("method")) {
      continue;
    }
    const std::string method = m["method"];
    const JSON params = m.value("params", JSON::object());
    logLine(JSON{{"method", method}, {"params", params}});
    if (!m.contains("id")) {
      continue;  // a notification
    }
    const JSON id = m["id"];
    if (method == "initialize") {
      if (script.contains("initialize_error")) {
        std::cerr << "codex: " << script["initialize_error"].get<std::string>() << std::endl;
        send(JSON{{"id", id},
                  {"error", {{"code", -32000}, {"message", script["initialize_error"]}}}});
        continue;
      }
      send(JSON{{"id", id}, {"result", {{"userAgent", "scripted"}}}});
    } else if (method == "thread/start" || method == "thread/resume") {
      JSON t = JSON::object();
      if (!script.value("no_thread", false)) {
        t["id"] = method == "thread/resume"
                      ? script.value("resume_thread", params.value("threadId", std::string()))
                      : thread;
      }
      send(JSON{{"id", id}, {"result", {{"thread", t}}}});
      if (script.value("close_after_thread", false)) {
        std::fclose(stdout);
        ::close(1);
        // Stay until the worker goes, so only the output ends.
        std::string rest;
        while (std::getline(std::cin, rest)) {
        }
        return 0;
      }
    } else if (method == "turn/start") {
      const std::string turnID = "turn-" + std::to_string(++turnCount);
      int64_t seq = 0;
      std::string channel;
      JSON payload = JSON::parse(params.value("toolOutput", JSON::object()).value("output", ""),
                                 nullptr, false);
      if (payload.is_object()) {
        seq = payload.value("event_seq", int64_t{0});
        if (payload.contains("payload") && payload["payload"].is_object()) {
          channel = payload["payload"].value("channel_id", "");
        }
      }
      send(JSON{{"id", id}, {"result", {{"turn", {{"id", turnID}, {"status", "inProgress"}}}}}});
      JSON actions = JSON::array();
      if (!turns.empty()) {
        actions = turns[std::min(turnCount, turns.size()) - 1];
      }
      const std::string task = params.value("threadId", thread);
      for (const JSON& a : actions) {
        if (a.contains("call")) {
          const std::string tool = a["call"];
          ask("item/tool/call",
              JSON{{"threadId", a.value("thread", task)},
                   {"tool", tool},
                   {"arguments", substitute(a.value("arguments", JSON::object()), seq, channel)}},
              tool);
        } else if (a.contains("request")) {
          ask(a["request"], JSON{{"threadId", task}, {"itemId", "item-1"}}, "");
        } else if (a.contains("complete")) {
          send(JSON{{"method", "turn/completed"},
                    {"params",
                     {{"threadId", a.value("thread", task)},
                      {"turn", {{"id", turnID}, {"status", a["complete"]}}}}}});
        } else if (a.contains("sleep_ms")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(a["sleep_ms"].get<int>()));
        }
      }
    } else {
      send(JSON{{"id", id}, {"error", {{"code", -32601}, {"message", "unknown method"}}}});
    }
  }
}
