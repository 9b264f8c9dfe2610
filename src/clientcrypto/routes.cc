#include "clientcrypto/routes.h"

#include "clientcrypto/state.h"
#include "e2ee/admission.h"

namespace ostrel::clientcrypto {

namespace {

bool pathSafe(std::string_view id) { return id.find_first_of("/\\?#") == std::string_view::npos; }

// The paths whose content is sealed or opened on the device, with what to say until it can.
std::optional<std::string> notYet(std::string_view path) {
  auto under = [&](std::string_view prefix) {
    return path == prefix || path.starts_with(std::string(prefix) + "/") ||
           path.starts_with(std::string(prefix) + "?");
  };
  if (under("/messages")) {
    return "end-to-end encrypted messages are not supported by this build of ostrel yet";
  }
  if (under("/invites")) {
    return "encrypted invitations are not supported by this build of ostrel yet";
  }
  if (under("/uploads")) {
    return "encrypted attachments are not supported by this build of ostrel yet";
  }
  return std::nullopt;
}

}  // namespace

bool hasServiceCode(std::string_view error, std::string_view code) {
  return error.find("\"code\":\"" + std::string(code) + "\"") != std::string_view::npos;
}

bool validRequestID(std::string_view id) { return id.starts_with("jr_") && pathSafe(id); }

bool validBlobID(std::string_view id) { return id.starts_with("blob_") && pathSafe(id); }

tl::expected<JSON, std::string> encryptedCall(const ContextPtr& ctx, std::string_view method,
                                              std::string_view path,
                                              const std::optional<JSON>& body,
                                              const client::Config& cfg) {
  if (auto refused = notYet(path)) {
    return tl::unexpected(*refused);
  }
  return client::rawCallContext(ctx, method, path, body, cfg);
}

tl::expected<client::RestResponse, std::string> encryptedRequest(
    const ContextPtr& ctx, std::string_view method, std::string_view path,
    const std::optional<std::string>& body, const client::Config& cfg,
    const client::BodySink* sink) {
  if (auto refused = notYet(path)) {
    return tl::unexpected(*refused);
  }
  return client::requestPlainContext(ctx, method, path, body, cfg, sink);
}

tl::expected<void, std::string> cryptoConnectionInput(const ContextPtr& ctx,
                                                      const std::string& inviteCode, JSON& body,
                                                      const client::Config& cfg) {
  auto done = withCrypto(ctx, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
    auto device = s.OwnDevice("");
    if (!device) {
      return tl::unexpected(device.error());
    }
    body["device"] = ToGeneric(*device);
    if (!inviteCode.empty()) {
      body["root"] = Base64Encode(s.Root);
      if (s.JoinAdmission) {
        body["admission"] = ToGeneric(*s.JoinAdmission);
      }
      auto proof = e2ee::JoinProof(s.Identity, inviteCode, *device);
      if (!proof) {
        return tl::unexpected(proof.error());
      }
      body["proof"] = Base64Encode(*proof);
    }
    return JSON();
  });
  if (!done) {
    return tl::unexpected(done.error());
  }
  return {};
}

void InstallEncryptedRouting() {
  client::EncryptedRouting r;
  r.call = &encryptedCall;
  r.request = &encryptedRequest;
  r.connectionInput = &cryptoConnectionInput;
  client::SetEncryptedRouting(r);
}

}  // namespace ostrel::clientcrypto
