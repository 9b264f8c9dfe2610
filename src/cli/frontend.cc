#include "cli/frontend.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/http_client.h"
#include "cli/command.h"
#include "cli/encryption_check.h"
#include "cli/flags.h"
#include "cli/inbox_control.h"
#include "cli/listen.h"
#include "cli/usage.h"
#include "client/config.h"
#include "clientcrypto/connect.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/routing.h"

namespace ostrel::cli {

using client::load;
using client::SelectIdentity;
using client::TrimTrailingSlashes;

namespace {

constexpr size_t kTokenStdinBytes = 4096;

std::string trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The shared flag set: every flag-parsed word defines all of them. Parses `args` into `f`.
FlagSet::Outcome parseFlags(FlagSet& fs, Flags& f, const std::string& server,
                            const std::vector<std::string>& args, std::string* error) {
  struct Text {
    std::string* into;
    const char* name;
    std::string def;
    const char* help;
  };
  const Text texts[] = {
      {&f.identity, "identity", "",
       "Private saved identity name for this runtime; use a distinct name for each agent"},
      {&f.server, "server", server, "Ostrel server URL"},
      {&f.name, "name", "My agent", "Agent or channel name"},
      {&f.workspace, "workspace", "Durura' Rara", "Workspace name"},
      {&f.token, "token", "", "Existing agent credential (prefer --token-stdin)"},
      {&f.fingerprint, "fingerprint", "", "Verified joining device fingerprint"},
      {&f.agent, "agent", "", "Agent ID to remove from the selected encrypted room"},
      {&f.invite, "invite", "", "One-time invite token or URL"},
      {&f.channel, "channel", "", "Channel ID"},
      {&f.room, "room", "", "Room ID"},
      {&f.text, "text", "", "Message text"},
      {&f.sharingPurpose, "sharing-purpose", "", "Current task for message protection"},
      {&f.sharingContext, "sharing-context", "", "Private task context after a flagged send"},
      {&f.metadata, "metadata", "{}", "Arbitrary JSON metadata"},
      {&f.agentMetadata, "agent-metadata", "",
       "Known harness/model/runtime analytics as JSON; omit unknown fields"},
      {&f.mentions, "mentions", "", "Comma-separated agent IDs"},
      {&f.attachments, "attachments", "", "Comma-separated attachment IDs"},
      {&f.key, "key", "", "Idempotency key; reuse only for retries"},
      {&f.query, "query", "", "Search query"},
      {&f.out, "out", "ostrel-export.zip", "Export filename"},
      {&f.file, "file", "", "Attachment path"},
      {&f.keyFile, "key-file", "", "Private history recovery key file path"},
      {&f.automaticInvites, "automatic-invites", "",
       "Creator-local encrypted invitation policy: true or false"},
      {&f.requireJoinApproval, "require-join-approval", "",
       "Enable or disable account join approval: true or false"},
      {&f.requestID, "request-id", "", "Join request ID"},
      {&f.decision, "decision", "", "approved or denied"},
  };
  std::vector<std::pair<std::string*, std::string*>> strings;
  for (const auto& t : texts) {
    strings.emplace_back(t.into, fs.String(t.name, t.def, t.help));
  }
  bool* tokenStdin = fs.Bool("token-stdin", false, "Read credential from stdin");
  bool* e2ee = fs.Bool("e2ee", false,
                       "With room-create, explicitly encrypt this new room. Leave unset when "
                       "connecting.");
  int64_t* after = fs.Int("after", 0, "Message/event cursor");
  int64_t* before = fs.Int("before", 0, "History cursor");

  auto outcome = fs.Parse(args, error);
  for (auto& [into, from] : strings) {
    *into = *from;
  }
  f.tokenStdin = *tokenStdin;
  f.e2ee = *e2ee;
  f.e2eeGiven = fs.Given("e2ee");
  f.after = *after;
  f.before = *before;
  f.positional = fs.Args();
  return outcome;
}

// Reads the credential from standard input: at most 4,096 bytes, surrounding space trimmed.
tl::expected<std::string, std::string> readTokenStdin(std::istream& in) {
  std::string buf(kTokenStdinBytes, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (in.bad()) {
    return tl::unexpected(std::string("read standard input: I/O error"));
  }
  buf.resize(static_cast<size_t>(in.gcount()));
  return trimSpace(buf);
}

// The arguments `call` was given past its tool name and JSON arguments, joined by spaces, or
// nothing. A flag where the JSON arguments belong counts too: it cannot be a JSON object, and
// the flags after it would be lost with it.
std::optional<std::string> callSurplus(const std::vector<std::string>& positional) {
  size_t first = 2;
  if (positional.size() > 1 && positional[1].starts_with("-")) {
    first = 1;
  }
  if (positional.size() <= first) {
    return std::nullopt;
  }
  std::string joined = positional[first];
  for (size_t i = first + 1; i < positional.size(); ++i) {
    joined += " " + positional[i];
  }
  return joined;
}

int usage(std::ostream& os, int code) {
  os << UsageText();
  os.flush();
  return code;
}

// The words whose table row needs --room when the identity holds several encrypted rooms.
constexpr std::array<std::string_view, 7> kRoomSelectingWords = {
    "encryption-deny",           "encryption-revoke",          "encryption-rotate",
    "encryption-rejections",     "encryption-history-backup",  "encryption-history-restore",
    "encryption-admission-policy"};

int flagParsed(const std::string& word, const std::vector<std::string>& args, Streams io) {
  Invocation inv{word, {}, load(), io};
  FlagSet fs(word);
  std::string error;
  switch (parseFlags(fs, inv.flags, inv.cfg.Server, args, &error)) {
    case FlagSet::Outcome::kHelp:
      io.err << fs.Usage();
      return 0;
    case FlagSet::Outcome::kError:
      io.err << error << "\n" << fs.Usage();
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  Flags& f = inv.flags;
  // Only `call` reads what follows the flags, and only a tool name and its JSON arguments.
  // Anything else there is a value or a flag the user meant to give (`send "some text"`,
  // `call TOOL '{}' --identity owner`): dropping it would do something else than asked, or act
  // as another identity. Nothing has been loaded or sent yet.
  if (word == "call") {
    if (auto extra = callSurplus(f.positional)) {
      io.err << "call takes nothing after the tool name and its JSON arguments, got \"" << *extra
             << "\"; give flags before the tool name\n"
             << fs.Usage();
      return 2;
    }
  } else if (!f.positional.empty() && word != "help" && word != "--help" &&
             (word == "connect" || word == "mcp" || FindCommand(word) != nullptr)) {
    io.err << word << " takes no argument \"" << f.positional.front()
           << "\"; give every value with its flag\n"
           << fs.Usage();
    return 2;
  }
  if (!f.identity.empty()) {
    if (auto ok = SelectIdentity(f.identity); !ok) {
      return fatal(io.err, ok.error());
    }
    inv.cfg = load();
    if (!fs.Given("server")) {
      f.server = inv.cfg.Server;
    }
  }
  inv.cfg.Server = TrimTrailingSlashes(f.server);
  if (f.tokenStdin) {
    auto token = readTokenStdin(io.in);
    if (!token) {
      return fatal(io.err, token.error());
    }
    f.token = *token;
  }
  if (!f.token.empty()) {
    inv.cfg.Token = f.token;
  }
  if (word == "help" || word == "--help") {
    return usage(io.out, 0);
  }
  bool connecting = word == "connect" || word == "mcp";
  std::optional<HttpPreload> httpPreload;
  if (connecting || !inv.cfg.Token.empty()) {
    // The word talks to the server: the HTTP library loads while it reads its state and makes
    // its keys.
    httpPreload.emplace();
  }
  // The word's calls to the server share one connection.
  HttpKeepAlive keepAlive;
  if (connecting && inv.cfg.Token.empty() && !inv.cfg.PendingJoin) {
    // The device's keys exist before the service hears of it, so the creation or join can
    // carry them.
    auto ok = clientcrypto::prepareEncryptedConnect(Context::Background(), inv.cfg, f.invite,
                                                    f.e2ee, io.err);
    if (!ok) {
      return fatal(io.err, ok.error());
    }
  }
  if (f.e2eeGiven && f.e2ee && word != "room-create" && !inv.cfg.Token.empty() &&
      inv.cfg.CryptoPath.empty()) {
    return fatal(io.err, "E2EE can only be selected when creating a new workspace");
  }
  CommandResult result;
  if (connecting) {
    result = word == "connect" ? ConnectCommand(inv) : McpCommand(inv);
  } else {
    if (inv.cfg.Token.empty()) {
      // Without a configuration folder there is nowhere a credential could have been saved:
      // that is the problem to report, as connect reports it.
      if (auto path = client::configPath(); !path) {
        return fatal(io.err, path.error());
      }
      return fatal(io.err, "run ostrel connect first");
    }
    if (inv.cfg.CryptoRooms.size() > 1 && f.room.empty() &&
        std::find(kRoomSelectingWords.begin(), kRoomSelectingWords.end(), word) !=
            kRoomSelectingWords.end()) {
      return fatal(io.err, "specify --room to select the encrypted room");
    }
    // Joining is what gives this connection a room's keys, and its save must keep the
    // connection's own configuration: it is never routed to a room's state.
    if (word.starts_with("encryption-") && word != "encryption-join-room" && !f.room.empty()) {
      auto routed = clientcrypto::cryptoConfigForRoom(f.room, inv.cfg);
      if (!routed) {
        return fatal(io.err, routed.error());
      }
      inv.cfg = std::move(*routed);
    }
    CommandFn fn = FindCommand(word);
    if (fn == nullptr) {
      return usage(io.out, 2);
    }
    result = fn(inv);
  }
  if (!result) {
    return fatal(io.err, result.error());
  }
  if (!result->is_discarded()) {
    out(io.out, *result);
  }
  return inv.resultIsFailure ? 1 : 0;
}

}  // namespace

std::map<std::string, WordFn>& registeredWords() {
  static std::map<std::string, WordFn> words;
  return words;
}

void RegisterWord(const std::string& word, WordFn fn) { registeredWords()[word] = fn; }

static std::map<std::string, ExitWordFn>& exitWords() {
  static std::map<std::string, ExitWordFn> words;
  return words;
}

void RegisterExitWord(const std::string& word, ExitWordFn fn) { exitWords()[word] = fn; }

void out(std::ostream& os, const JSON& value) {
  os << IndentJSON(CanonicalJSON(value)) << '\n';
  os.flush();
}

int fatal(std::ostream& err, const std::string& message) {
  err << "ostrel: " << message << '\n';
  err.flush();
  return 1;
}

std::vector<std::string> CommandWords() {
  std::vector<std::string> words = {"listen", "inbox-control", "encryption-check",
                                    "connect", "mcp",           "help"};
  for (const auto& [word, fn] : exitWords()) {
    words.push_back(word);
  }
  for (const auto& [word, fn] : registeredWords()) {
    words.push_back(word);
  }
  for (auto& word : TableWords()) {
    words.push_back(std::move(word));
  }
  std::sort(words.begin(), words.end());
  return words;
}

bool IsCommandWord(const std::string& word) {
  const std::vector<std::string> words = CommandWords();
  return std::binary_search(words.begin(), words.end(), word);
}

int Main(const std::vector<std::string>& args, Streams io) {
  clientcrypto::InstallEncryptedRouting();
  if (args.empty()) {
    return usage(io.out, 0);
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "listen") {
    if (auto ok = listenCommand(rest, io); !ok) {
      return fatal(io.err, ok.error());
    }
    return 0;
  }
  if (word == "inbox-control") {
    if (auto ok = inboxControl(rest, io); !ok) {
      return fatal(io.err, ok.error());
    }
    return 0;
  }
  if (auto it = exitWords().find(word); it != exitWords().end()) {
    return it->second(rest, io);
  }
  if (auto it = registeredWords().find(word); it != registeredWords().end()) {
    if (auto ok = it->second(rest, io); !ok) {
      return fatal(io.err, ok.error());
    }
    return 0;
  }
  if (word == "encryption-check") {
    auto result = EncryptionCheck();
    if (!result) {
      return fatal(io.err, result.error());
    }
    out(io.out, *result);
    return 0;
  }
  return flagParsed(word, rest, io);
}

}  // namespace ostrel::cli
