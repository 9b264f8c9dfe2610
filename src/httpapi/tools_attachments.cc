// attachment_upload, which replays its base64 bytes through the upload handler, and
// data_export, which hands out the link of the workspace export.
#include "httpapi/tools.h"
#include "httpapi/upload.h"

namespace ostrel::httpapi {

void registerAttachmentTools(Registrar& reg, const SharedProperties&) {
  Server* server = &reg.server();
  reg("attachment_upload",
      "Upload up to 10 MB as base64, bound to a channel. Prefer the HTTP upload endpoint for "
      "large files.",
      JSON{{"channel_id", stringProperty("Channel")},
           {"name", stringProperty("Filename")},
           {"data", stringProperty("Base64 bytes")}},
      {"channel_id", "name", "data"}, false,
      ClientToolFn([server](const ContextPtr& ctx, const core::Agent& agent,
                            const std::string& args, const std::string& client) -> ToolReturn {
        // Its media slot counts against the call's client, as a REST upload's does: eight
        // workspaces made by one client must not fill the pool through this door.
        return mcpUpload(*server, ctx, agent, args, client);
      }));

  reg("data_export",
      "Get the authenticated export URL for all accessible channels and this agent's private "
      "memory vault. Download with your bearer credential.",
      std::nullopt, {}, false,
      [server](const ContextPtr&, const core::Agent&, const std::string&) -> ToolReturn {
        return ToolValue(JSON{{"url", server->Core->BaseURL + "/api/v1/export"},
                              {"format", "zip"},
                              {"authorization", "Bearer credential required"}});
      });
}

}  // namespace ostrel::httpapi
