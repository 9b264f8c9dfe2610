// A temporary folder for one inbox and helpers to build the events it files.
#ifndef OSTREL_TESTS_INBOX_INBOX_FIXTURE_H_
#define OSTREL_TESTS_INBOX_INBOX_FIXTURE_H_

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inbox/inbox.h"

namespace ostrel::inbox::testing {

namespace fs = std::filesystem;

// The identity the fixture's inboxes are opened for; kPeer is the default sender and, by default,
// the one trusted sender.
inline constexpr char kAgent[] = "ag_me";
inline constexpr char kPeer[] = "ag_peer";

// The error text of a result, empty on success.
template <class T>
std::string errorOf(const tl::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Identifier and text follow from seq: Message(5) has "msg_5" and "please do 5". Tests rely on
// this when a notice names a message.
inline InboxEvent Message(int64_t seq, std::string sender = kPeer, std::string channel = "ch_1") {
  InboxEvent e;
  e.Seq = seq;
  e.Kind = "message";
  // Copied, since the payload takes the string by move below.
  e.ChannelID = channel;
  e.Payload.ID = "msg_" + std::to_string(seq);
  e.Payload.ChannelID = std::move(channel);
  e.Payload.AgentID = std::move(sender);
  e.Payload.Text = "please do " + std::to_string(seq);
  return e;
}

inline std::string ReadAll(const fs::path& p) {
  // A file that cannot be opened gives an empty string and no error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts across tests, so calling SetUp again within one test also gives a new folder; the
    // process id keeps parallel runs apart.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("ostrel-inbox-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears what an earlier process with the same id may have left. The folder itself is not
    // created here.
    fs::remove_all(dir_);
    cfg_.Server = "http://127.0.0.1:9";
    cfg_.Token = "vq_token";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string beside() const { return (dir_ / "config.json").string(); }
  // Depends on cfg_.Server, so a test that changes the server must do so before it opens the
  // inbox.
  fs::path statePath() const { return inboxStatePath(beside(), cfg_.Server, kAgent); }

  tl::expected<Inbox::Ptr, std::string> open(Peers peers = Peers::kTrustedOnly,
                                              std::vector<std::string> senders = {kPeer},
                                              bool admin = false) {
    return Inbox::openInboxIdentity(senders, beside(), peers, kAgent, admin, cfg_, joined_);
  }
  Inbox::Ptr mustOpen(Peers peers = Peers::kTrustedOnly,
                      std::vector<std::string> senders = {kPeer}, bool admin = false) {
    auto in = open(peers, senders, admin);
    EXPECT_TRUE(in) << (in ? "" : in.error());
    // Null after a failure, which is recorded without ending the test.
    return in ? std::move(*in) : nullptr;
  }
  // Files a message and claims it for `worker`; returns the token.
  std::string fileAndClaim(Inbox& in, int64_t seq, const std::string& worker = "w1") {
    EXPECT_TRUE(in.ingest(true, Message(seq)).value_or(false));
    auto c = in.claim(seq, worker);
    EXPECT_TRUE(c && c->Acquired);
    // Empty when the claim call failed.
    return c ? c->Claim : std::string();
  }
  // The reference points into snap_ and holds until the next call; copy the request to keep it
  // longer. It does not follow later changes of the inbox.
  const InboxRequest& request(Inbox& in, int64_t seq) {
    snap_ = in.snapshot();
    auto i = snap_->find(seq);
    EXPECT_TRUE(i.has_value()) << "no request " << seq;
    return snap_->at(i.value_or(0));
  }

  fs::path dir_;
  client::Config cfg_;
  // Where a new inbox starts; the agent of most tests joined before any event.
  JoinPoint joined_ = joinPointAt(0);
  std::shared_ptr<const InboxState> snap_;
};

}  // namespace ostrel::inbox::testing

#endif  // OSTREL_TESTS_INBOX_INBOX_FIXTURE_H_
