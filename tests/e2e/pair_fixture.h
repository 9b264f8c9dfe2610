// Two agents in a workspace of their own on a suite's shared ostrel-server: A creates it and B
// joins its shared room. With the readers the end-to-end tests of the inbox share: B's inbox
// state file, the presence A sees, and the workspace feed.
#ifndef OSTREL_TESTS_E2E_PAIR_FIXTURE_H_
#define OSTREL_TESTS_E2E_PAIR_FIXTURE_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "machine.h"
#include "shared_server.h"

namespace ostrel::testing {

// Polls `cond` every 20 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

template <class Suite>
class PairTest : public SharedServerTest<Suite> {
 protected:
  static const std::string& url() { return SharedServerTest<Suite>::server_->url(); }

  void SetUp() override { channel = pair(a, aID, b, bID); }
  Machine a, b;
  std::string aID, bID, channel;

  // A workspace of two: `a` creates it, `b` joins its shared room. Returns the general channel.
  static std::string pair(Machine& a, std::string& aID, Machine& b, std::string& bID) {
    aID = a.ok({"connect", "--server", url(), "--name", "alice"})["agent"]["id"];
    std::string room, channel;
    for (const JSON& r : a.ok({"rooms"})) {
      if (!r.value("private", true)) {
        room = r.value("id", "");
      }
    }
    for (const JSON& ch : a.ok({"channels"})) {
      if (ch.value("name", "") == "general") {
        channel = ch.value("id", "");
      }
    }
    std::string invite = a.ok({"invite", "--room", room}).value("invite", "");
    bID = b.ok({"connect", "--server", url(), "--invite", invite, "--name", "bob"})["agent"]["id"];
    return channel;
  }

  // B's inbox state file, parsed.
  static JSON inboxOf(const Machine& m) {
    for (const auto& e : std::filesystem::directory_iterator(m.home() + "/.config/ostrel")) {
      std::string name = e.path().filename().string();
      if (name.starts_with("inbox-") && name.ends_with(".json")) {
        return parsed(readFile(e.path().string()));
      }
    }
    return JSON();
  }
  static JSON requestOf(const Machine& m, int64_t seq) {
    for (const JSON& r : inboxOf(m).value("requests", JSON::array())) {
      if (r["event"].value("seq", int64_t{0}) == seq) {
        return r;
      }
    }
    return JSON();
  }
  static std::string presenceOf(const Machine& viewer, const std::string& id) {
    for (const JSON& ag : viewer.ok({"agents"})) {
      if (ag.value("id", "") == id) {
        return ag.value("presence", "");
      }
    }
    return "";
  }
  // The first events of `m`'s workspace feed, as the bounded JSON delivery answers them.
  static JSON feed(const Machine& m) {
    HttpRequest req;
    req.url = url() + "/api/v1/events?after=0";
    req.bearer = parsed(readFile(m.configFile())).value("token", "");
    req.headers.emplace_back("Accept", "application/json");
    auto res = HttpDo(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), req);
    EXPECT_TRUE(res && res->status == 200);
    return res ? parsed(res->body) : JSON();
  }
  // The sequence number of the event that carries message `id`.
  static int64_t seqOf(const Machine& m, const std::string& id) {
    for (const JSON& e : feed(m)) {
      if (e["payload"].value("id", "") == id) {
        return e.value("seq", int64_t{0});
      }
    }
    return 0;
  }
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_PAIR_FIXTURE_H_
