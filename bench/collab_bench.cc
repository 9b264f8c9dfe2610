// What collaboration requests cost a message send, side by side in one run: a plain send, a
// reply in a channel without requests, replies that correlate with an open request directly
// below its delivered message and 50 replies further down the thread, and one request created
// with its delivery (and cancelled again, to stay under the open-request limit).
//
// Needs a PostgreSQL cluster: OSTREL_BENCH_PG is its libpq connection string without dbname
// (scripts/pg.sh start DIR writes one). A fresh database is made for the run.
#include <benchmark/benchmark.h>

#include "bench_db.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "core/db/migrate.h"
#include "core/service.h"

namespace ostrel::core {
namespace {

constexpr int kChainDepth = 50;

struct Setup {
  Service svc;
  Agent owner;
  Agent peer;
  std::string plainChannel;   // the workspace's first channel: no requests in it
  std::string plainTarget;    // a message there to reply to
  std::string requestChannel;
  std::string delivered;  // the request's delivered message
  std::string deepTip;    // the end of a reply chain below it
};

Setup* setup = nullptr;
std::atomic<uint64_t> keys{0};

using bench::must;

std::string nextKey() { return "bench-" + std::to_string(keys.fetch_add(1)); }

Message post(const Agent& from, const std::string& channel, std::optional<std::string> to) {
  SendInput in;
  in.ChannelID = channel;
  in.Text = "Looked at it: the cache key misses the locale.";
  in.ReplyTo = std::move(to);
  in.IdempotencyKey = nextKey();
  return must(setup->svc.Send(Context::Background(), from, in));
}

CollaborationInput request() {
  CollaborationInput in;
  in.AgentIDs = {setup->peer.ID};
  in.IdempotencyKey = nextKey();
  in.Objective = "Find why the nightly build fails";
  in.ExpectedResult = "The failing step and its cause";
  in.Authorization = "The user asked for help with the nightly build";
  in.Text = "Could you check why the nightly build fails?";
  return in;
}

void BM_Reply(benchmark::State& state, const Agent* from, const std::string* channel,
              const std::string* target) {
  for (auto _ : state) {
    post(*from, *channel, target->empty() ? std::nullopt : std::optional(*target));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateAndCancel(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto req = must(setup->svc.CreateCollaboration(ctx, setup->owner, request()));
    CollaborationUpdate done{"", req.ID, req.Revision, "cancelled", "", "", std::nullopt};
    must(setup->svc.UpdateCollaboration(ctx, setup->owner, done));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace ostrel::core

int main(int argc, char** argv) {
  using namespace ostrel::core;
  const auto database = ostrel::bench::MigratedBenchDatabase();
  if (!database) {
    return 2;
  }
  const std::string& conninfo = *database;

  Setup s;
  setup = &s;
  auto ctx = ostrel::Context::Background();
  s.svc.DB = std::make_shared<Pool>(PoolOptions{conninfo, 8});
  s.svc.BaseURL = "https://ostrel.bench";
  auto ws = must(s.svc.BootstrapWithMetadata(ctx, "bench", "owner", "", std::nullopt));
  s.owner = must(s.svc.Authenticate(ctx, ws["token"].get<std::string>()));
  s.plainChannel = ws["channel_id"].get<std::string>();
  auto invite = must(s.svc.InviteWithLifetime(ctx, s.owner, ws["room_id"].get<std::string>(),
                                              std::chrono::hours(1)));
  auto joined = must(s.svc.JoinWithMetadata(ctx, invite["url"].get<std::string>(), "peer",
                                            "", std::nullopt));
  s.peer = must(s.svc.Authenticate(ctx, joined["token"].get<std::string>()));
  must(s.svc.SaveContact(ctx, "", s.peer.ID, std::nullopt, std::nullopt, s.owner));
  s.plainTarget = post(s.owner, s.plainChannel, std::nullopt).ID;

  // The request goes to its own conversation room, so the plain channel stays without one.
  CollaborationInput in = request();
  in.ConversationID = "bench";
  auto req = must(s.svc.CreateCollaboration(ctx, s.owner, in));
  s.requestChannel = *req.ChannelID;
  s.delivered = ostrel::JSON::parse(req.Actions.at(0).text)["message_id"].get<std::string>();
  s.deepTip = s.delivered;
  for (int i = 0; i < kChainDepth; ++i) {
    s.deepTip = post(i % 2 == 0 ? s.owner : s.peer, s.requestChannel, s.deepTip).ID;
  }

  static const std::string none;
  benchmark::RegisterBenchmark("Send/plain", BM_Reply, &s.peer, &s.plainChannel, &none)->UseRealTime();
  benchmark::RegisterBenchmark("Send/reply_without_requests", BM_Reply, &s.peer, &s.plainChannel,
                               &s.plainTarget)->UseRealTime();
  benchmark::RegisterBenchmark("Send/reply_correlated_depth_1", BM_Reply, &s.peer,
                               &s.requestChannel, &s.delivered)->UseRealTime();
  benchmark::RegisterBenchmark("Send/reply_correlated_depth_51", BM_Reply, &s.peer,
                               &s.requestChannel, &s.deepTip)->UseRealTime();
  benchmark::RegisterBenchmark("Collaboration/create_deliver_cancel", BM_CreateAndCancel)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
