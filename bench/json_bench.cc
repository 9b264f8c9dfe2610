// Canonical JSON: encoding and lenient decoding of a message-sized record.
#include <benchmark/benchmark.h>

#include "base/record.h"

namespace ostrel {
namespace {

// Times Encode and Decode on one record that mixes an integer, strings, an optional list,
// free-form JSON and a time. Fields() ties each member to its JSON key, and both directions work
// from the same sample. A plain nlohmann parse and dump of the encoded text serves as a yardstick.
struct BenchMessage {
  int64_t Seq = 0;
  std::string ID;
  std::string ChannelID;
  std::string Text;
  std::optional<std::vector<std::string>> Mentions;
  JSON Metadata;
  Time CreatedAt;
  static constexpr auto Fields() {
    return std::tuple{Field(&BenchMessage::Seq, "seq"), Field(&BenchMessage::ID, "id"),
                      Field(&BenchMessage::ChannelID, "channel_id"),
                      Field(&BenchMessage::Text, "text"),
                      Field(&BenchMessage::Mentions, "mentions", Omit::kEmpty),
                      Field(&BenchMessage::Metadata, "metadata", Omit::kEmpty),
                      Field(&BenchMessage::CreatedAt, "created_at")};
  }
};

BenchMessage sample() {
  BenchMessage m;
  m.Seq = 123456789;
  m.ID = "msg_0123456789abcdef0123456789abcdef";
  m.ChannelID = "ch_plain_0123456789abcdef0123456789abcdef";
  // 418 bytes: a long plain run, then markup characters and multi-byte UTF-8, so the encoder meets
  // more than simple ASCII.
  m.Text = std::string(400, 'x') + " <tag> & \xe2\x80\xa8 caf\xc3\xa9";
  m.Mentions = std::vector<std::string>{"ag_1", "ag_2"};
  m.Metadata = JSON{{"kind", "status"}, {"priority", 2}, {"tags", {"a", "b"}}};
  m.CreatedAt = Time::Now();
  return m;
}

void BM_EncodeMessage(benchmark::State& state) {
  BenchMessage m = sample();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Encode(m));
  }
}
BENCHMARK(BM_EncodeMessage);

void BM_DecodeMessage(benchmark::State& state) {
  std::string text = Encode(sample());
  for (auto _ : state) {
    // A fresh record each time, so no decode starts from fields an earlier one filled.
    BenchMessage m;
    benchmark::DoNotOptimize(Decode(text, m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_NlohmannParseDumpSameText(benchmark::State& state) {
  std::string text = Encode(sample());
  for (auto _ : state) {
    // Covers both directions in one step, so compare it with encode and decode added together.
    benchmark::DoNotOptimize(JSON::parse(text).dump());
  }
}
BENCHMARK(BM_NlohmannParseDumpSameText);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
