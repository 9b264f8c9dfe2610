#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/ids.h"
#include "e2ee/age.h"
#include "e2ee/bech32.h"

namespace ostrel::e2ee {
namespace {

namespace fs = std::filesystem;

// A private scratch folder for files exchanged with the `age` tools.
class AgeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-age-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void Write(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static Bytes Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Runs a command (arguments are scratch paths and key texts only) and returns its exit code.
  static int Run(const std::string& cmd) {
    int status = std::system((cmd + " 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Runs a command and returns its standard output.
  static std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
      out += buf;
    }
    if (p != nullptr) {
      pclose(p);
    }
    return out;
  }
  std::string WriteIdentity(const std::string& name, const AgeIdentity& id) {
    std::string path = Path(name);
    Write(path, ToBytes(id.String() + "\n"));
    return path;
  }

  fs::path dir_;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(i * 31 + 7);
  }
  return b;
}

// Sizes around the 64 KiB chunk boundary, where the last-chunk flag matters.
const size_t kSizes[] = {0, 1, 65535, 65536, 65537, 2 * 65536, 200000};

TEST_F(AgeTools, KeygenRecipientIsTheOneWeDerive) {
  ASSERT_EQ(Run("age-keygen -o " + Path("keygen.txt")), 0);
  std::string text = ToString(Read(Path("keygen.txt")));
  size_t at = text.find("AGE-SECRET-KEY-1");
  ASSERT_NE(at, std::string::npos);
  auto theirs = ParseAgeIdentity(text.substr(at, text.find('\n', at) - at));
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(theirs->recipient().String() + "\n", Output("age-keygen -y " + Path("keygen.txt")));

  AgeIdentity ours = AgeIdentity::Generate();
  EXPECT_EQ(ours.recipient().String() + "\n",
            Output("age-keygen -y " + WriteIdentity("ours.txt", ours)));
  EXPECT_EQ(ours.String().size(), 74u);
  EXPECT_EQ(ours.recipient().String().size(), 62u);
}

TEST_F(AgeTools, OurEncryptionOpensWithAge) {
  std::vector<AgeIdentity> ids = {AgeIdentity::Generate(), AgeIdentity::Generate(),
                                  AgeIdentity::Generate()};
  std::vector<AgeRecipient> all;
  for (const auto& id : ids) {
    all.push_back(id.recipient());
  }
  for (size_t n : kSizes) {
    for (size_t count : {size_t{1}, all.size()}) {
      Bytes plain = Pattern(n);
      auto sealed = AgeEncrypt(plain, std::span(all).first(count));
      ASSERT_TRUE(sealed) << sealed.error();
      Write(Path("msg.age"), *sealed);
      for (size_t i = 0; i < count; ++i) {
        std::string key = WriteIdentity("id" + std::to_string(i), ids[i]);
        ASSERT_EQ(Run("age -d -i " + key + " -o " + Path("out") + " " + Path("msg.age")), 0)
            << "size " << n << " recipient " << i;
        EXPECT_EQ(Read(Path("out")), plain) << "size " << n;
      }
    }
  }
}

TEST_F(AgeTools, AgeOutputOpensWithOurs) {
  std::vector<AgeIdentity> ids = {AgeIdentity::Generate(), AgeIdentity::Generate(),
                                  AgeIdentity::Generate()};
  for (size_t n : kSizes) {
    for (size_t count : {size_t{1}, ids.size()}) {
      Bytes plain = Pattern(n);
      Write(Path("in"), plain);
      std::string cmd = "age";
      for (size_t i = 0; i < count; ++i) {
        cmd += " -r " + ids[i].recipient().String();
      }
      ASSERT_EQ(Run(cmd + " -o " + Path("msg.age") + " " + Path("in")), 0);
      Bytes sealed = Read(Path("msg.age"));
      for (size_t i = 0; i < count; ++i) {
        auto opened = AgeDecrypt(sealed, ids[i]);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(*opened, plain) << "size " << n;
      }
    }
  }
}

TEST_F(AgeTools, WrongIdentityFailsCleanlyBothWays) {
  AgeIdentity right = AgeIdentity::Generate();
  AgeIdentity wrong = AgeIdentity::Generate();
  auto sealed = AgeEncrypt(Pattern(100), std::vector{right.recipient()});
  ASSERT_TRUE(sealed);
  auto opened = AgeDecrypt(*sealed, wrong);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, AgeFailure::kHeader);
  EXPECT_EQ(opened.error().message, "age: no identity matched any of the recipients");

  Write(Path("msg.age"), *sealed);
  EXPECT_NE(Run("age -d -i " + WriteIdentity("wrong", wrong) + " -o " + Path("out") + " " +
                Path("msg.age")),
            0);
}

// The header of a one-recipient file made by us, split into its lines, and the payload.
struct Parts {
  std::vector<std::string> lines;
  Bytes payload;
};
Parts Split(const Bytes& file) {
  Parts p;
  size_t pos = 0;
  while (true) {
    size_t nl = std::find(file.begin() + static_cast<long>(pos), file.end(), '\n') - file.begin();
    std::string line(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(nl));
    p.lines.push_back(line);
    pos = nl + 1;
    if (line.starts_with("---")) {
      break;
    }
  }
  p.payload.assign(file.begin() + static_cast<long>(pos), file.end());
  return p;
}
Bytes Join(const Parts& p) {
  std::string text;
  for (const auto& l : p.lines) {
    text += l + "\n";
  }
  Bytes out = ToBytes(text);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

TEST(Age, DamagedFilesAreRefusedWithTheirKind) {
  AgeIdentity id = AgeIdentity::Generate();
  auto sealed = AgeEncrypt(Pattern(70000), std::vector{id.recipient()});
  ASSERT_TRUE(sealed);
  Parts good = Split(*sealed);
  ASSERT_EQ(good.lines.size(), 4u);  // version, stanza, body, MAC

  struct Case {
    const char* name;
    Bytes file;
    AgeFailure kind;
  };
  std::vector<Case> cases;
  {
    Parts p = good;
    p.lines[0] = "age-encryption.org/v2";
    cases.push_back({"version", Join(p), AgeFailure::kHeader});
  }
  {
    Parts p = good;
    p.lines[3][5] = p.lines[3][5] == 'A' ? 'B' : 'A';
    cases.push_back({"header MAC", Join(p), AgeFailure::kHeader});
  }
  {
    // The last character of a 43-character body carries two unused bits; setting one makes a
    // non-canonical encoding of the same bytes, which must be refused.
    Parts p = good;
    std::string& body = p.lines[2];
    auto decoded = Base64Decode(body, Base64::kStdRaw);
    ASSERT_TRUE(decoded);
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    body.back() = alphabet[alphabet.find(body.back()) | 1];
    cases.push_back({"non-canonical base64", Join(p), AgeFailure::kHeader});
  }
  {
    Parts p = good;
    p.lines[2] += "==";
    cases.push_back({"padded base64", Join(p), AgeFailure::kHeader});
  }
  {
    Parts p = good;
    p.lines[1] += " extra";
    cases.push_back({"X25519 stanza with two arguments", Join(p), AgeFailure::kHeader});
  }
  {
    Parts p = good;
    p.lines[1] = "-> X25519 " + Base64Encode(Bytes(32, 0), Base64::kStdRaw);
    cases.push_back({"low-order share", Join(p), AgeFailure::kHeader});
  }
  {
    Parts p = good;
    p.payload.back() ^= 1;
    cases.push_back({"flipped payload bit", Join(p), AgeFailure::kPayload});
  }
  {
    Parts p = good;
    p.payload.resize(16 + 65536 + 16);  // the first chunk alone, not marked final
    cases.push_back({"truncated at a chunk boundary", Join(p), AgeFailure::kPayload});
  }
  {
    Parts p = good;
    p.payload.push_back(0);
    cases.push_back({"trailing byte", Join(p), AgeFailure::kPayload});
  }
  {
    Parts p = good;
    p.payload.resize(10);
    cases.push_back({"short nonce", Join(p), AgeFailure::kPayload});
  }
  for (const auto& c : cases) {
    auto opened = AgeDecrypt(c.file, id);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, c.kind) << c.name << ": " << opened.error().message;
  }
  // Unknown stanza types are skipped, so a grease stanza before ours changes nothing but the MAC.
  Parts p = good;
  p.lines.insert(p.lines.begin() + 1, {"-> grease-x y", ""});
  auto opened = AgeDecrypt(Join(p), id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "age: bad header MAC");
}

TEST(Age, MaximumPlaintextIsInclusive) {
  AgeIdentity id = AgeIdentity::Generate();
  for (size_t n : {size_t{0}, size_t{100}, size_t{65536}, size_t{65537}}) {
    auto sealed = AgeEncrypt(Pattern(n), std::vector{id.recipient()});
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(AgeDecrypt(*sealed, id, n)) << n;
    if (n > 0) {
      auto short_max = AgeDecrypt(*sealed, id, n - 1);
      ASSERT_FALSE(short_max) << n;
      EXPECT_EQ(short_max.error().kind, AgeFailure::kTooLarge);
    }
  }
}

TEST(Age, KeyTextsParseStrictly) {
  AgeIdentity id = AgeIdentity::Generate();
  std::string r = id.recipient().String();
  auto back = ParseAgeRecipient(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, id.recipient().public_key);
  auto id_back = ParseAgeIdentity(id.String());
  ASSERT_TRUE(id_back);
  EXPECT_EQ(id_back->secret(), id.secret());

  std::string upper = r;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(c));
  }
  std::string flipped = r;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  std::string lower_secret = id.String();
  for (char& c : lower_secret) {
    c = static_cast<char>(std::tolower(c));
  }
  struct Case {
    std::string text;
    std::string want;
  };
  const Case recipient_cases[] = {
      {upper, "malformed age recipient: not in lower case"},
      {flipped, "malformed age recipient: invalid checksum"},
      {Bech32Encode("age", Bytes(31, 1)), "malformed age recipient: wrong key length"},
      {Bech32Encode("agf", Bytes(32, 1)), "malformed age recipient: not an age X25519 recipient"},
      {"", "malformed age recipient: separator '1' at invalid position"},
      {"age1 x", "malformed age recipient: invalid character"},
  };
  for (const auto& c : recipient_cases) {
    auto parsed = ParseAgeRecipient(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.want);
  }
  auto lower = ParseAgeIdentity(lower_secret);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().find("age-secret"), std::string::npos) << "the key must not be quoted";
  EXPECT_FALSE(ParseAgeIdentity(r));
}

TEST(Age, LowOrderRecipientIsRefused) {
  auto sealed = AgeEncrypt(Pattern(10), std::vector{AgeRecipient{}});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "age: recipient is a low-order point");
  EXPECT_FALSE(AgeEncrypt(Pattern(10), std::vector<AgeRecipient>{}));
}

}  // namespace
}  // namespace ostrel::e2ee
