// The least a client does to see an agent's events: the /api/v1/events stream read on a thread of
// its own, reconnecting from the last sequence number seen, each event's JSON handed over as it
// arrives. The side-by-side benchmarks measure the programs against it.
#ifndef OSTREL_BENCH_EVENT_STREAM_H_
#define OSTREL_BENCH_EVENT_STREAM_H_

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "client/config.h"

namespace ostrel::testing {

class EventStreamReader {
 public:
  using EventFn = std::function<void(const JSON& event)>;

  EventStreamReader(const client::Config& cfg, EventFn onEvent)
      : ctx_(Context::WithCancel(Context::Background())) {
    thread_ = std::thread([this, cfg, onEvent = std::move(onEvent)] {
      int64_t cursor = 0;
      while (!ctx_->Done()) {
        HttpRequest req;
        req.url = cfg.Server + "/api/v1/events?after=" + std::to_string(cursor);
        req.bearer = cfg.Token;
        req.headers.emplace_back("Accept", "text/event-stream");
        std::string buf;
        (void)HttpStream(ctx_, req, nullptr, [&](std::string_view chunk) {
          buf.append(chunk);
          size_t nl;
          while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.starts_with("data: ")) {
              continue;
            }
            JSON e = JSON::parse(line.substr(6), nullptr, false);
            if (e.is_object()) {
              cursor = std::max(cursor, e.value("seq", cursor));
              onEvent(e);
            }
          }
          return true;
        });
      }
    });
  }
  ~EventStreamReader() {
    ctx_->Cancel();
    thread_.join();
  }
  EventStreamReader(const EventStreamReader&) = delete;
  EventStreamReader& operator=(const EventStreamReader&) = delete;

 private:
  ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_BENCH_EVENT_STREAM_H_
