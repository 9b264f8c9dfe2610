// Writes the seeds of the encryption targets for the fixed keys of fuzz_keys.h into the corpus
// folder named: age files (one recipient, two, an empty payload), signed
// envelopes of both versions against each fixed roster, and the signed rosters themselves.
// Built with the fuzz targets only; run by hand when the formats or the fixed keys change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/record.h"
#include "e2ee/age.h"
#include "e2ee/envelope.h"
#include "fuzz/fuzz_keys.h"

using namespace ostrel;

namespace {

void put(const std::filesystem::path& dir, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

e2ee::AgeRecipient recipientOf(size_t i) {
  return e2ee::ParseAgeIdentity(fuzz::Identities()[i].Age)->recipient();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds CORPUS_DIR\n");
    return 2;
  }
  const std::filesystem::path corpus(argv[1]);

  // Age: the first byte is the plaintext bound (0x00: none).
  const e2ee::AgeRecipient one[] = {recipientOf(1)};
  const e2ee::AgeRecipient both[] = {recipientOf(0), recipientOf(1)};
  const std::pair<const char*, std::pair<std::span<const e2ee::AgeRecipient>, size_t>> files[] = {
      {"one-recipient", {one, 40}}, {"two-recipients", {both, 5}}, {"empty", {one, 0}}};
  for (const auto& [name, spec] : files) {
    std::string plain(spec.second, 'x');
    auto sealed = e2ee::AgeEncrypt(e2ee::View(plain), spec.first);
    put(corpus / "age", name, std::string(1, '\0') + text(*sealed));
  }

  // Envelopes from ag_1 against each roster it is checked against.
  const auto& sender = fuzz::Identities()[1];
  const auto& rosters = fuzz::Rosters();
  for (size_t i = 0; i < rosters.size(); ++i) {
    const auto& roster = rosters[i];
    e2ee::Envelope e;
    e.Kind = std::string(i == 0 ? e2ee::kKindFile : e2ee::kKindMessage);
    e.WorkspaceID = roster.WorkspaceID;
    e.SenderID = fuzz::AgentOf(1);
    e.Key = "send-1";
    e.ChannelID = "ch_general";
    if (!roster.RoomID.empty()) {
      e.RoomGroup = true;
      e.RoomID = roster.RoomID;
      e.ChannelID = "ch_room_" + roster.RoomID + "_0123456789abcdef0123456789abcdef";
    } else if (!roster.RoomChannels.empty()) {
      e.RoomID = "rm_side";
      e.ChannelID = "ch_side";
    }
    e.Mentions = std::vector<std::string>{fuzz::AgentOf(0)};
    if (roster.Protocol == e2ee::kProtocolMLS) {
      e.Version = 2;
      e.Epoch = roster.Epoch;
      e.RosterHash = roster.Hash();
      e.Capsule = Bytes(e2ee::kMinCapsule, 5);
      e.Ciphertext = Bytes(100, 6);
      e.PayloadHash = e2ee::PayloadHash(*e.Ciphertext);
      if (!e.SignMLS(sender)) {
        return 1;
      }
    } else if (!e.Seal(sender, roster.Members, roster, e2ee::View(std::string("hello")))) {
      return 1;
    }
    if (!e.Verify(roster)) {
      std::fprintf(stderr, "envelope %zu does not verify\n", i);
      return 1;
    }
    put(corpus / "envelope", "roster-" + std::to_string(i), Encode(e));
    put(corpus / "roster", "roster-" + std::to_string(i), Encode(roster));
  }
  return 0;
}
