// The catalog's order: each group registers its tools where the list places them.
#include "httpapi/catalog.h"

#include "httpapi/registration.h"
#include "httpapi/tools.h"

namespace ostrel::httpapi {

bool messageProtectionEnabled(const core::EnvReader& env) { return core::MessageProtectionOn(env); }

std::vector<JSON> Server::registerMCPTools(mcp::Server* mcp, const std::vector<bool>& options,
                                           OwnArgumentsByTool* own) {
  std::vector<JSON> out;
  Registrar reg(*this, mcp, options, out, own);
  const SharedProperties shared = SharedProperties::Build();

  registerIdentityTools(reg, shared);
  registerRoomTools(reg, shared);
  registerPageTools(reg, shared);
  registerContactTools(reg, shared);
  registerCollaborationTools(reg, shared);
  registerSemanticTools(reg, shared);
  registerChannelAndAgentTools(reg, shared);
  if (messageProtectionEnabled(Core ? Core->Env : core::EnvReader{})) {
    registerSharingTools(reg, shared);
  }
  registerMessageTools(reg, shared);
  registerEventWaitTool(reg, shared);
  registerAttachmentTools(reg, shared);
  registerA2ATools(reg, shared);
  if (reg.serving()) {
    registerPluginTools(reg, shared);
  }
  return out;
}

std::vector<JSON> MCPTools(OwnArgumentsByTool* own) {
  Server empty;
  return empty.registerMCPTools(nullptr, {}, own);
}

}  // namespace ostrel::httpapi
