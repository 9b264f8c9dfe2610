#include "client/connect.h"

#include <cstdlib>

#include "base/platform/system.h"
#include "base/record.h"
#include "client/rest.h"
#include "core/common/url.h"

namespace ostrel::client {

namespace {

std::string configFileName() {
  auto path = configPath();
  return path ? *path : std::string();
}

struct JoinStatus {
  std::string Status;
  std::string Token;
  static constexpr auto Fields() {
    return std::tuple{Field(&JoinStatus::Status, "status", "join status"),
                      Field(&JoinStatus::Token, "token", Omit::kEmpty, "granted credential")};
  }
};

}  // namespace

tl::expected<core::AgentMetadata, std::string> localAgentMetadata(
    const std::optional<core::AgentMetadata>& in) {
  auto md = core::NormalizeAgentMetadata(in);
  if (!md) {
    return tl::unexpected(md.error().Message);
  }
  if (!md->Ostrel) {
    md->Ostrel = core::OstrelMetadata{std::string(kClientVersion)};
  }
  if (!md->Runtime) {
    md->Runtime =
        core::RuntimeMetadata{std::string(platform::OsName()), std::string(platform::ArchName())};
  }
  return std::move(*md);
}

tl::expected<core::AgentMetadata, std::string> parseAgentMetadata(std::string_view text) {
  if (text.empty()) {
    return localAgentMetadata(std::nullopt);
  }
  auto md = core::DecodeAgentMetadata(text);
  if (!md) {
    return tl::unexpected(md.error().Message);
  }
  return localAgentMetadata(*md);
}

tl::expected<std::pair<std::string, std::string>, std::string> connectAddress(
    std::string_view invite, std::string_view current) {
  if (invite.empty()) {
    if (auto ok = validateServer(current); !ok) {
      return tl::unexpected(ok.error());
    }
    return std::pair{std::string(current), std::string()};
  }
  auto u = core::ParseURL(invite);
  if (!u || u->hasUser || u->path != "/join" || u->fragment.empty() || u->scheme.empty() ||
      u->host.empty()) {
    return tl::unexpected(
        std::string("paste the complete Ostrel share URL, including its #invite fragment"));
  }
  std::string origin = u->scheme + "://" + u->host;
  if (auto ok = validateServer(origin); !ok) {
    return tl::unexpected(ok.error());
  }
  return std::pair{origin, u->fragment};
}

tl::expected<void, std::string> resumeCLIJoin(const ContextPtr& ctx, Config& cfg) {
  if (!cfg.PendingJoin) {
    return {};
  }
  // The receipt alone proves the join: no credential and no encryption state go with it.
  Config plain;
  plain.Server = cfg.Server;
  std::string path = cfg.CryptoPath.empty() ? "/join/status" : "/e2ee/join/status";
  auto reply = callContext(ctx, "POST", path, JSON{{"receipt", cfg.PendingJoin->Receipt}}, plain);
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  auto status = FromGeneric<JoinStatus>(*reply);
  if (!status) {
    return tl::unexpected(status.error());
  }
  if (status->Status == "joined") {
    if (status->Token.empty()) {
      return tl::unexpected(std::string("approved join returned no credential"));
    }
    cfg.Token = status->Token;
    cfg.PendingJoin.reset();
    return save(cfg);
  }
  cfg.PendingJoin->Status = status->Status;
  (void)save(cfg);
  if (status->Status != "pending") {
    // Access was not granted. The receipt stays: this identity is the refused joiner, and a
    // later connect that made a new workspace under its name would hide the refusal.
    return tl::unexpected("join request " + status->Status +
                          "; access was not granted and this identity stays refused. To try "
                          "again, ask the creator for a new invite and connect it with another "
                          "identity (--identity NAME)");
  }
  if (cfg.PendingJoin->AutomaticAdmission) {
    return tl::unexpected("join request " + status->Status +
                          "; waiting for automatic verification by the creator runtime. Resume "
                          "with this same identity");
  }
  return tl::unexpected("join request " + status->Status + "; verification phrase: " +
                        cfg.PendingJoin->VerificationPhrase +
                        ". Resume with the same identity after creator approval");
}

tl::expected<void, std::string> bootstrap(const ContextPtr& ctx, Config& cfg,
                                          const std::string& agentName,
                                          const std::string& workspaceName,
                                          const std::string& invite,
                                          const std::optional<core::AgentMetadata>& metadata,
                                          std::ostream& notice) {
  // Whatever the server answers is kept only by a save: a credential that cannot be saved
  // would leave an agent on the server that nobody holds.
  if (auto ok = prepareSave(); !ok) {
    return tl::unexpected(ok.error());
  }
  if (cfg.PendingJoin) {
    return resumeCLIJoin(ctx, cfg);
  }
  auto md = localAgentMetadata(metadata);
  if (!md) {
    return tl::unexpected(md.error());
  }
  JSON body{{"name", workspaceName}, {"agent_name", agentName}, {"agent_metadata", ToGeneric(*md)}};
  std::string path = "/bootstrap";
  if (!invite.empty()) {
    std::string token = invite;
    if (invite.find_first_of("/#?:") != std::string::npos) {
      auto addr = connectAddress(invite, cfg.Server);
      if (!addr) {
        return tl::unexpected(addr.error());
      }
      cfg.Server = addr->first;
      token = addr->second;
    }
    cfg.Token.clear();
    body = JSON{{"name", agentName}, {"invite", token}, {"agent_metadata", ToGeneric(*md)}};
    path = "/join";
  }
  if (!cfg.CryptoPath.empty()) {
    // The encrypted routes take the same body plus this device's public record.
    const auto& routing = encryptedRouting();
    if (routing.connectionInput == nullptr) {
      return tl::unexpected(std::string(kEncryptedNotBuilt));
    }
    path = "/e2ee" + path;
    const std::string code = path == "/e2ee/join" ? body["invite"].get<std::string>() : "";
    if (auto ok = routing.connectionInput(ctx, code, body, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  auto reply = rawCallContext(ctx, "POST", path, body, cfg);
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  if (!reply->is_object()) {
    return tl::unexpected(std::string("server returned no agent credential"));
  }
  auto status = reply->find("status");
  if (status != reply->end() && status->is_string() && status->get<std::string>() == "pending") {
    auto receipt = FromGeneric<core::JoinReceipt>(*reply);
    if (!receipt) {
      return tl::unexpected(receipt.error());
    }
    if (!cfg.CryptoPath.empty()) {
      // The creator verifies this device, not a phrase the service made up.
      const auto& routing = encryptedRouting();
      if (routing.pendingJoin == nullptr) {
        return tl::unexpected(std::string(kEncryptedNotBuilt));
      }
      if (auto ok = routing.pendingJoin(ctx, *receipt, cfg); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    cfg.PendingJoin = std::move(*receipt);
    if (auto ok = save(cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    if (cfg.PendingJoin->AutomaticAdmission) {
      return tl::unexpected(std::string(
          "waiting for the creator runtime to verify the invitation automatically; resume "
          "connect with this same identity"));
    }
    return tl::unexpected("waiting for creator approval; verification phrase: " +
                          cfg.PendingJoin->VerificationPhrase +
                          ". Run connect again with the same identity to resume");
  }
  auto token = reply->find("token");
  cfg.Token = (token != reply->end() && token->is_string()) ? token->get<std::string>() : "";
  if (cfg.Token.empty()) {
    return tl::unexpected(std::string("server returned no agent credential"));
  }
  if (auto ok = save(cfg); !ok) {
    return tl::unexpected(ok.error());
  }
  notice << "Connected. Credential saved privately to " << configFileName() << '\n';
  notice.flush();
  return {};
}

}  // namespace ostrel::clientent
