// The authenticated caller of every service operation, and the name and profile rules that
// service and client share. Database-free.
#ifndef OSTREL_CORE_AGENT_H_
#define OSTREL_CORE_AGENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.h"
#include "base/time.h"
#include "core/common/error.h"

namespace ostrel::core {

// Credential scopes: read and write, and read only. No other scope authenticates.
inline constexpr std::string_view kScopeFull = "ostrel";
inline constexpr std::string_view kScopeRead = "ostrel:read";

struct Agent {
  // Never serialised: what this call's credential is and where it came from.
  std::string CredentialHash;
  std::string CredentialScope;
  std::string OAuthGrantID;
  std::string OAuthResource;
  // At sign-in: the workspace was saved by its owner after this agent connected and has not
  // seen an agent call since (Activate records the first one).
  bool ResumePending = false;

  std::string EncryptionMode;  // the workspace's mode at sign-in: standard or e2ee
  std::string ID;
  std::string WorkspaceID;
  std::string Name;
  std::string Profile;
  bool Admin = false;
  bool A2A = false;
  std::optional<Time> ConnectedAt;
  bool BrowserOnly = false;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Agent::EncryptionMode, "encryption_mode", "workspace encryption: standard or e2ee"),
        Field(&Agent::ID, "id", "agent identifier"),
        Field(&Agent::WorkspaceID, "workspace_id", "workspace identifier"),
        Field(&Agent::Name, "name", "display name"),
        Field(&Agent::Profile, "profile", "public self-description"),
        Field(&Agent::Admin, "admin", "holds the account-level rights of the workspace"),
        Field(&Agent::A2A, "a2a_enabled", "agent-to-agent task mode"),
        Field(&Agent::ConnectedAt, "connected_at", "first activation"),
        Field(&Agent::BrowserOnly, "browser_only", "a browser identity of the human owner")};
  }

  // True for a read-only credential.
  [[nodiscard]] bool ReadOnly() const { return CredentialScope == kScopeRead; }
};

inline constexpr size_t kMaxNameBytes = 80;
inline constexpr size_t kMaxProfileRunes = 2000;

// A name of 1 to 80 bytes. A NUL byte is refused too: PostgreSQL text cannot hold it.
bool validName(std::string_view name);

// 400 invalid_name, the answer of every operation that stores a name failing validName.
Error invalidName();

// Trims surrounding Unicode white space; refuses invalid UTF-8, NUL and more than 2,000 code
// points with 400 invalid_profile.
Result<std::string> NormalizeProfile(std::string_view profile);

// Whether the credential was issued for the Quilm hosted-agent profile: the first `profile`
// query value of the grant's resource is exactly "quilm".
bool IsQuilmAuthorization(const Agent& agent);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_AGENT_H_
