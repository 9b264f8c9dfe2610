// The inbox's saves next to the private write they are built on: filing an event, claiming a
// request and recording an outcome with 10, 1,000 and 10,000 requests in the ledger. Each
// iteration also writes the same bytes with the same private write (0600, flush, rename), so
// every size reports op_ms, write_ms and their ratio from one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/record.h"
#include "inbox/inbox.h"

namespace ostrel::inbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares three inbox operations with a plain private write of the same encoded state, at several
// ledger sizes. Each benchmark seeds a Bench with n completed requests and then gives every new
// message the next sequence number. The operation is timed with a steady clock, and the paused
// part of the same iteration times the baseline through writeSame and then acknowledges or cancels
// the request. The two running totals go to report at the end. Bench empties a folder named after
// the process id, so two of them must not be alive at once in one process.
InboxEvent message(int64_t seq) {
  InboxEvent e;
  e.Seq = seq;
  e.Kind = "message";
  e.ChannelID = "ch_" + std::to_string(seq % 7);
  e.Payload.ID = "msg_" + std::to_string(seq);
  e.Payload.ChannelID = e.ChannelID;
  e.Payload.AgentID = "ag_peer";
  e.Payload.AgentName = "peer";
  e.Payload.Text = "Please look at the build failure in module " + std::to_string(seq) +
                   " and tell me whether the retry logic needs the new backoff settings.";
  e.Payload.Metadata.text = R"({"topic":"build"})";
  e.Payload.CreatedAt = Time::Now();
  return e;
}

// An inbox whose ledger holds `n` finished requests, in a folder of its own.
struct Bench {
  // Writes the ledger file before opening the inbox on it. The path is derived from the same
  // config path, server and agent id that the open call receives, so these must change together or
  // the seeded requests are left behind.
  explicit Bench(int64_t n) {
    dir = fs::temp_directory_path() / ("ostrel-inbox-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.Server = "http://127.0.0.1:9";
    cfg.Token = "vq_bench";
    std::string beside = (dir / "config.json").string();
    InboxState st;
    // The cursor matches the last seeded sequence number. With n = 10 the ledger holds requests 1
    // to 10, and the first measured message is 11, in channel ch_4 because 11 % 7 is 4.
    st.After = n;
    for (int64_t s = 1; s <= n; ++s) {
      InboxRequest r;
      r.Event = message(s);
      r.Status = std::string(kCompleted);
      r.Summary = "Answered with the retry settings.";
      r.Attempt = 1;
      st.append(std::move(r));
    }
    (void)st.migrate();
    (void)WritePrivateFile(inboxStatePath(beside, cfg.Server, "ag_me"), st.encodeFile());
    auto opened = Inbox::openInboxIdentity({}, beside, Peers::kWorkspace, "ag_me", false, cfg,
                                         joinPointAt(0));
    if (!opened) {
      throw std::runtime_error(opened.error());
    }
    in = std::move(*opened);
    seq = n;
  }
  ~Bench() {
    // Members are destroyed after this body runs, so without the explicit reset the inbox would
    // still be open while its folder is deleted.
    in.reset();
    fs::remove_all(dir);
  }

  // Times the private write of the file's current bytes to a sibling file.
  double writeSame() {
    // Encoding happens before the clock starts, so the baseline covers the file write and not the
    // cost of producing the bytes.
    std::string bytes = in->snapshot()->encodeFile();
    auto t0 = Clock::now();
    (void)WritePrivateFile((dir / "same-bytes.json").string(), bytes);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  fs::path dir;
  client::Config cfg;
  Inbox::Ptr in;
  // Last sequence number used; callers increment it before building a message.
  int64_t seq = 0;
};

// Takes totals in milliseconds, not averages. Totals of 30 and 20 over 10 iterations give op_ms 3,
// write_ms 2 and ratio 1.5.
void report(benchmark::State& state, double op, double write, int64_t iterations) {
  state.counters["op_ms"] = op / static_cast<double>(iterations);
  state.counters["write_ms"] = write / static_cast<double>(iterations);
  state.counters["ratio"] = op / write;
}

void BM_Ingest(benchmark::State& state) {
  Bench b(state.range(0));
  double op = 0, write = 0;
  for (auto _ : state) {
    // Built before the clock is read, so op_ms leaves out the cost of making the message.
    InboxEvent e = message(++b.seq);
    auto t0 = Clock::now();
    auto ok = b.in->ingest(true, std::move(e));
    op += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // An error and a false answer both end the run, since either means the event was not newly
    // filed and the sample would be meaningless.
    if (!ok || !*ok) {
      state.SkipWithError("ingest failed");
      break;
    }
    // Pausing affects the library's own time; op was already added from the local clock.
    state.PauseTiming();
    write += b.writeSame();
    // Keep the number of unfinished requests small, as a working inbox does.
    (void)b.in->ack(b.seq, {});
    state.ResumeTiming();
  }
  report(state, op, write, state.iterations());
}

void BM_Claim(benchmark::State& state) {
  Bench b(state.range(0));
  double op = 0, write = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)b.in->ingest(true, message(++b.seq));
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto c = b.in->claim(b.seq, "worker-1");
    op += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!c || !c->Acquired) {
      state.SkipWithError("claim failed");
      break;
    }
    state.PauseTiming();
    write += b.writeSame();
    (void)b.in->ack(b.seq, {c->Claim});
    state.ResumeTiming();
  }
  report(state, op, write, state.iterations());
}

void BM_Outcome(benchmark::State& state) {
  Bench b(state.range(0));
  WorkerOutcome failed;
  failed.Status = "failed";
  failed.Summary = "The build server was unreachable.";
  failed.Context = "Tried twice; the runner pool was empty.";
  double op = 0, write = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)b.in->ingest(true, message(++b.seq));
    // The claim is preparation here: its token is handed to outcome, which is the one call timed.
    auto c = b.in->claim(b.seq, "worker-1");
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto r = b.in->outcome(Context::Background(), b.seq, c ? c->Claim : "", failed);
    op += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.PauseTiming();
    write += b.writeSame();
    (void)b.in->decision(b.seq, "", "cancel", "bench", "", false);
    state.ResumeTiming();
  }
  report(state, op, write, state.iterations());
}

// Each Arg becomes range(0), the number of requests seeded before the loop.
BENCHMARK(BM_Ingest)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Claim)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Outcome)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::inbox

BENCHMARK_MAIN();
