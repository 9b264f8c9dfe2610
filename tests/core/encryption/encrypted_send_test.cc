/*
 * Puts a workspace into encrypted mode directly in the database, then drives envelopes through
 * sending, journalling and file validation. Requests get their envelope from the sealing helpers,
 * which copy the routing fields and sign with alice's key against the same roster that was stored.
 * The tests then compare error codes, messages and table rows. The setup helper has to run first,
 * because the sealing helpers read the member keys and roster it fills in.
 */
#include "core/encryption/encrypted_send.h"
#include "core/messages/message_fixture.h"
#include "e2ee/fixtures.h"

namespace ostrel::core {
namespace {

using e2ee::Envelope;
using e2ee::Roster;

class EncryptedSendTest : public MessageTest {
 protected:
  // Encrypts the workspace's first room at epoch 1 under a roster of alice's and bob's devices.
  void encrypt(int protocol) {
    alice_id_ = e2ee::testing::NewMember(alice_.ID, protocol);
    bob_id_ = e2ee::testing::NewMember(bob_.ID, protocol);
    roster_.WorkspaceID = ws_.id();
    roster_.Epoch = 1;
    roster_.Protocol = protocol;
    roster_.Members = {alice_id_.device, bob_id_.device};
    // Signed once all fields are set, because the signature has to cover the roster exactly as it
    // is stored below.
    ASSERT_TRUE(roster_.Sign(alice_id_.id));
    // These three writes take the place of publishing a roster. The epoch 1 written here and in
    // the insert must agree with roster_.Epoch, or envelopes built from roster_ would name an
    // epoch the workspace is not at.
    svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {ws_.room()});
    svc_.DB->Exec(ctx_, "UPDATE workspaces SET encryption_epoch = 1 WHERE id = $1", {ws_.id()});
    svc_.DB->Exec(ctx_,
                  "INSERT INTO encryption_rosters (workspace_id, epoch, roster) "
                  "VALUES ($1, 1, $2::json)",
                  {ws_.id(), Encode(roster_)});
  }

  // Copies the routing fields from the request, so anything set on the input must be set before
  // this runs. The sender is fixed to alice, whose key also signs in both sealing helpers.
  Envelope routed(const SendInput& in, std::string kind = "message") {
    Envelope e;
    e.WorkspaceID = ws_.id();
    e.ChannelID = in.ChannelID;
    e.SenderID = alice_.ID;
    e.Key = in.IdempotencyKey;
    e.Kind = std::move(kind);
    // Without mentions the field stays absent instead of becoming an empty list; a case below
    // covers the difference.
    if (!in.Mentions.empty()) {
      e.Mentions = in.Mentions;
    }
    e.ReplyTo = in.ReplyTo;
    return e;
  }

  // Version 1: sealed with age to the roster's devices.
  Envelope sealedV1(const SendInput& in) {
    Envelope e = routed(in);
    EXPECT_TRUE(e.Seal(alice_id_.id, roster_.Members, roster_, Bytes(20, 'p')));
    return e;
  }

  // Version 2: a capsule and a payload sealed elsewhere, signed without the payload.
  Envelope signedV2(const SendInput& in, std::string kind = "message") {
    Envelope e = routed(in, std::move(kind));
    // Every field, including the payload hash, is filled before SignMLS. The hash ties the
    // signature to the ciphertext, which is why the journal copy can drop the payload and still
    // verify.
    e.Version = 2;
    e.Epoch = roster_.Epoch;
    e.RosterHash = roster_.Hash();
    e.Capsule = Bytes(e2ee::kMinCapsule, 5);
    e.Ciphertext = Bytes(100, 6);
    e.PayloadHash = e2ee::PayloadHash(*e.Ciphertext);
    EXPECT_TRUE(e.SignMLS(alice_id_.id));
    return e;
  }

  // The text stays empty because even a single space next to an envelope is refused as plaintext.
  // The caller attaches the envelope after its last change to the input.
  SendInput encryptedInput() {
    SendInput in = input(ws_.channel(), "");
    return in;
  }

  e2ee::testing::Member alice_id_;
  e2ee::testing::Member bob_id_;
  // The roster held in the database at epoch 1; envelopes are sealed against it and the journalled
  // copy is verified with it.
  Roster roster_;
};

// The envelope is built against a properly stored roster and only the room mode is switched back,
// so the mode alone explains the 409.
TEST_F(EncryptedSendTest, StandardRoomRefusesEnvelopes) {
  encrypt(e2ee::kProtocolAge);
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1",
                {ws_.room()});
  SendInput in = encryptedInput();
  in.Encrypted = sealedV1(in);
  auto got = svc_.Send(ctx_, alice_, in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "not_encrypted");
  EXPECT_EQ(got.error().Status, 409);
}

// Each case starts from a valid version-1 envelope and makes one edit, so the expected error can
// be traced to that edit.
TEST_F(EncryptedSendTest, EncryptedRoomChecksEachPartOfTheEnvelope) {
  encrypt(e2ee::kProtocolAge);
  struct Case {
    std::string name;
    std::function<void(SendInput&)> edit;  // applied to a send holding a valid envelope
    // Empty when the send must succeed; the message is then not compared.
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no envelope", [](SendInput& in) {
         in.Encrypted.reset();
         in.Text = "plain";
       }, "encryption_required", "Encrypt messages in the local plugin before sending."},
      {"no ciphertext", [](SendInput& in) { in.Encrypted->Ciphertext.reset(); },
       "invalid_encryption", "Missing encrypted message payload."},
      {"file kind", [](SendInput& in) { in.Encrypted->Kind = "file"; }, "invalid_encryption",
       "Expected an encrypted message."},
      {"one space of text", [](SendInput& in) { in.Text = " "; }, "plaintext_rejected",
       "Encrypted messages cannot include plaintext text or metadata."},
      {"metadata", [](SendInput& in) { in.Metadata = RawJSON{"{\"a\":1}"}; },
       "plaintext_rejected", "Encrypted messages cannot include plaintext text or metadata."},
      {"spaced empty metadata passes", [](SendInput& in) { in.Metadata = RawJSON{" \n{}\r\n "}; },
       "", ""},
      {"mentions in another order", [&](SendInput& in) {
         // Both lists hold the same two agents, so only their order differs. The envelope is not
         // sealed again, yet the routing message is expected, so routing is compared before the
         // signature.
         in.Mentions = {alice_.ID, bob_.ID};
         in.Encrypted->Mentions = std::vector<std::string>{bob_.ID, alice_.ID};
       }, "invalid_encryption", "Envelope routing does not match the request."},
      {"empty mention list against absent", [&](SendInput& in) {
         // The request has no mentions while the envelope carries an empty list, and the two must
         // count as equal. Sealing again is needed because the envelope changed after it was
         // signed.
         in.Encrypted->Mentions = std::vector<std::string>{};
         EXPECT_TRUE(in.Encrypted->Seal(alice_id_.id, roster_.Members, roster_, Bytes(3, 'p')));
       }, "", ""},
      {"other key", [](SendInput& in) { in.Encrypted->Key = "other"; }, "invalid_encryption",
       "Envelope routing does not match the request."},
      {"other sender", [&](SendInput& in) { in.Encrypted->SenderID = bob_.ID; },
       "invalid_encryption", "Envelope routing does not match the request."},
      {"reply target only in the request", [](SendInput& in) { in.ReplyTo = "msg_x"; },
       "invalid_encryption", "Envelope routing does not match the request."},
      {"previous epoch", [](SendInput& in) { in.Encrypted->Epoch = 0; },
       "encryption_epoch_conflict", "Refresh encrypted membership before sending."},
      {"tampered payload", [](SendInput& in) { (*in.Encrypted->Ciphertext)[0] ^= 1; },
       "invalid_encryption", "invalid encrypted message signature or context"},
  };
  for (const auto& c : cases) {
    SendInput in = encryptedInput();
    // A key per case keeps the second accepted send from colliding with the first. It is set
    // before sealing because the envelope copies it.
    in.IdempotencyKey = "key-" + c.name;
    in.Encrypted = sealedV1(in);
    c.edit(in);
    auto got = svc_.Send(ctx_, alice_, in);
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Code, c.code) << c.name;
    EXPECT_EQ(got.error().Message, c.message) << c.name;
  }
  // Only the two accepted sends were stored; a version-1 envelope is never journalled.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE workspace_id = $1", {ws_.id()}), 2);
  EXPECT_EQ(messageEvents(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM encryption_log"), 0);
}

TEST_F(EncryptedSendTest, VersionOneSendIsStoredUnderItsMessageIDAndReplays) {
  encrypt(e2ee::kProtocolAge);
  SendInput in = encryptedInput();
  in.Encrypted = sealedV1(in);
  Message m = send(alice_, in);
  // The message ID is derived from the envelope, so sender and service arrive at the same one.
  EXPECT_EQ(m.ID, in.Encrypted->MessageID());
  ASSERT_TRUE(m.Encrypted);
  EXPECT_EQ(Encode(*m.Encrypted), Encode(*in.Encrypted));
  Message again = send(alice_, in);
  EXPECT_EQ(again.Seq, m.Seq);
  // A fresh seal of the same send is another envelope: a conflict, not a replay.
  SendInput resealed = in;
  // The idempotency key is unchanged, so the differing envelope is what turns the replay into a
  // conflict.
  resealed.Encrypted = sealedV1(in);
  EXPECT_EQ(sendError(alice_, resealed), "idempotency_conflict");
}

TEST_F(EncryptedSendTest, VersionTwoJournalRowKeepsNoCiphertextAndStillVerifies) {
  encrypt(e2ee::kProtocolMLS);
  SendInput in = encryptedInput();
  in.Encrypted = signedV2(in);
  Message m = send(alice_, in);

  auto row = svc_.DB->QueryRow(
      ctx_,
      "SELECT epoch, kind, owner_agent_id, identity, payload::text FROM encryption_log "
      "WHERE workspace_id = $1",
      {ws_.id()});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as<int64_t>(), 1);
  EXPECT_EQ((*row)[1].as<std::string>(), "envelope");
  // The owner is null for a shared channel; only the private channel in the next test yields one.
  EXPECT_TRUE((*row)[2].is_null());
  EXPECT_EQ((*row)[3].as<std::string>(), m.ID);
  const std::string payload = (*row)[4].as<std::string>();
  // The search text has no space after the colon, so it relies on the payload being stored in
  // compact form.
  EXPECT_NE(payload.find("\"ciphertext\":null"), std::string::npos);
  Envelope kept;
  ASSERT_TRUE(Decode(payload, kept));
  EXPECT_FALSE(kept.Ciphertext);
  EXPECT_TRUE(kept.Verify(roster_));
}

TEST_F(EncryptedSendTest, JournalPicksTheGroupAndOwnerOfTheEnvelope) {
  encrypt(e2ee::kProtocolMLS);
  SendInput in = encryptedInput();
  Envelope vault = signedV2(in);
  // The owner is expected to come from the agent ID embedded in the channel ID.
  vault.ChannelID = "ch_private_" + alice_.ID + "_0123";
  Envelope room = signedV2(in);
  room.RoomGroup = true;
  room.RoomID = "rm_group";
  Envelope v1 = room;
  // Differs from the room envelope only in its version, so the single room row counted below shows
  // that version 1 is skipped.
  v1.Version = 1;
  {
    Tx tx(*svc_.DB, ctx_);
    LogEncryptionEnvelope(ctx_, tx, vault);
    LogEncryptionEnvelope(ctx_, tx, room);
    LogEncryptionEnvelope(ctx_, tx, v1);
    LogEncryptionEnvelope(ctx_, tx, std::nullopt);
    // Without this commit the rows would vanish with the transaction, as the second block shows.
    tx.Commit();
  }
  EXPECT_EQ(text("SELECT owner_agent_id FROM encryption_log WHERE workspace_id = $1",
                 {ws_.id()}),
            alice_.ID);
  EXPECT_EQ(count("SELECT count(*) FROM room_encryption_log WHERE room_id = 'rm_group'"), 1);
  // Rolled back with its transaction.
  {
    Tx tx(*svc_.DB, ctx_);
    LogEncryptionEnvelope(ctx_, tx, room);
  }
  EXPECT_EQ(count("SELECT count(*) FROM room_encryption_log"), 1);
}

TEST_F(EncryptedSendTest, FileEnvelopesAreCheckedForUpload) {
  encrypt(e2ee::kProtocolMLS);
  SendInput in = encryptedInput();
  struct Case {
    std::string name;
    std::function<void(Envelope&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid file", [](Envelope&) {}, ""},
      {"message kind", [](Envelope& e) { e.Kind = "message"; },
       "Invalid encrypted attachment context."},
      {"mentions", [&](Envelope& e) { e.Mentions = std::vector<std::string>{bob_.ID}; },
       "Invalid encrypted attachment context."},
      {"reply target", [](Envelope& e) { e.ReplyTo = "msg_1"; },
       "Invalid encrypted attachment context."},
      {"no payload", [](Envelope& e) { e.Ciphertext.reset(); },
       "Invalid encrypted attachment context."},
      {"other channel", [](Envelope& e) { e.ChannelID = "ch_plain_other"; },
       "Invalid encrypted attachment signature or membership."},
      {"bad signature", [](Envelope& e) { (*e.Signature)[0] ^= 1; },
       "Invalid encrypted attachment signature or membership."},
  };
  for (const auto& c : cases) {
    Envelope e = signedV2(in, "file");
    // Edits come after signing. The first four refusals still expect the context message, so kind,
    // mentions, reply target and payload are checked before signature and membership.
    c.edit(e);
    Tx tx(*svc_.DB, ctx_);
    auto got = ValidateEncryptedFile(ctx_, tx, ws_.channel(), alice_, e);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message, c.message) << c.name;
    }
  }
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'standard' WHERE id = $1",
                {ws_.room()});
  Tx tx(*svc_.DB, ctx_);
  // The envelope itself is valid, so the room mode causes the refusal. The code differs from the
  // not_encrypted that Send gives for a standard room.
  auto got = ValidateEncryptedFile(ctx_, tx, ws_.channel(), alice_, signedV2(in, "file"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "encryption_required");
}

}  // namespace
}  // namespace ostrel::core
