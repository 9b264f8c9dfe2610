// /api/v1 routes of files: the upload, the download of one attachment and the workspace export.
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/log.h"
#include "host/auth.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"
#include "http/server.h"
#include "httpapi/blob_access.h"
#include "httpapi/blob_store.h"
#include "httpapi/export_archive.h"
#include "httpapi/registration.h"
#include "httpapi/upload.h"

namespace ostrel::host {

namespace {

// A downloaded file never runs as part of this origin: the browser saves it, never guesses
// its type, and would give a rendered copy no origin of its own.
void fileHeaders(http::Response& res) {
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Content-Security-Policy", "sandbox");
}

// RFC 6266: an ASCII stand-in in `filename` and the exact name in `filename*` (RFC 8187).
std::string contentDisposition(const std::string& name) {
  std::string ascii;
  std::string encoded;
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    ascii += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    if (std::isalnum(c) != 0 || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) !=
                                    std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

core::Error blobNotFound() { return core::Fail(404, "not_found", "Attachment not found."); }

void mountUpload(HostServer& host) {
  HostServer* h = &host;
  http::Route route;
  route.method = "POST";
  route.pattern = "/api/v1/uploads";
  // No bound of the route's own: every request that gets to send a body has passed `before`,
  // which sets its bound from the channel (10 MB, 16 MB encrypted) with the file_too_large
  // answer, whatever size the head announces.
  route.maxBody = std::numeric_limits<size_t>::max();
  // Before the body: the caller, its scope, the channel and its bound. The media slot comes with
  // the whole body (FinishUpload). Whatever the Content-Type says, the body is the file's bytes.
  route.before = [h](http::Request& req, http::Response& res) -> bool {
    try {
      if (RefuseUnauthenticated(*h, req, res, Activation::kActivate)) {
        return true;
      }
      const core::Agent agent = std::any_cast<core::Agent>(req.state);
      if (agent.ReadOnly()) {
        WriteReply(httpapi::problem(httpapi::insufficientScope()), res);
        return true;
      }
      auto ctx = Context::WithTimeout(h->context(), kRouteTimeout);
      auto start = httpapi::BeginUpload(h->catalog(), ctx, agent, req.param("channel_id"),
                                        ClientAddress(req));
      if (!start) {
        WriteReply(start.error(), res);
        return true;
      }
      req.maxBody = (*start)->maxBody();
      auto tooLarge = std::make_shared<http::Response>();
      WriteReply(httpapi::problem(httpapi::fileTooLarge()), *tooLarge);
      req.tooLarge = std::move(tooLarge);
      req.state = *start;
      return false;
    } catch (const std::exception& e) {
      WriteReply(httpapi::problemFromException(e, h->context()), res);
      return true;
    }
  };
  route.handler = [h](http::Request& req, http::Response& res) {
    const auto& start = std::any_cast<const std::shared_ptr<httpapi::UploadStart>&>(req.state);
    std::optional<std::string> name;
    if (req.hasParam("name")) {
      name = req.param("name");
    }
    auto ctx = Context::WithTimeout(h->context(), kRouteTimeout);
    WriteReply(httpapi::FinishUpload(h->catalog(), ctx, *start, name, req.body), res);
  };
  host.http().Add(std::move(route));
}

void mountDownload(HostServer& host) {
  HostServer* h = &host;
  http::Route route;
  route.method = "GET";
  route.pattern = "/api/v1/blobs/([^/]+)";
  route.before = [h](http::Request& req, http::Response& res) {
    return RefuseUnauthenticated(*h, req, res, Activation::kActivate);
  };
  route.handler = [h](http::Request& req, http::Response& res) {
    auto ctx = Context::WithTimeout(h->context(), kRouteTimeout);
    try {
      const auto& agent = std::any_cast<const core::Agent&>(req.state);
      httpapi::MediaSlot slot =
          h->catalog().guards.mediaSlot({agent.WorkspaceID, agent.ID, ClientAddress(req)});
      if (!slot.granted) {
        WriteReply(httpapi::mediaBusyReply(), res);
        return;
      }
      httpapi::MediaSlotHold held(std::move(slot.release));
      auto blob = httpapi::readableBlob(ctx, *h->service().DB, req.matches[1], agent);
      if (!blob) {
        WriteReply(httpapi::problem(blobNotFound()), res);
        return;
      }
      auto bytes = h->catalog().Blobs->Get(ctx, blob->objectKey);
      if (!bytes) {
        if (bytes.error().fault == httpapi::BlobFault::kMissing) {
          LogWarn("download: the object of a stored attachment is missing");
          WriteReply(httpapi::problem(blobNotFound()), res);
        } else {
          LogError("download: " + bytes.error().message);
          WriteReply(httpapi::problemUnexpected("blob store"), res);
        }
        return;
      }
      fileHeaders(res);
      if (blob->plain()) {
        res.SetHeader("Content-Disposition", contentDisposition(blob->name));
        res.SetContent(std::move(*bytes), blob->mime);
      } else {
        res.SetContent(std::move(*bytes), "application/octet-stream");
      }
    } catch (const std::exception& e) {
      WriteReply(httpapi::problemFromException(e, ctx), res);
    }
  };
  host.http().Add(std::move(route));
}

// How far the export's reader may fall behind before the next piece waits for it.
constexpr size_t kExportPiece = 256 * 1024;
// How often a waiting export looks whether its slot was lost.
constexpr std::chrono::milliseconds kExportStep{250};

void mountExport(HostServer& host) {
  HostServer* h = &host;
  http::Route route;
  route.method = "GET";
  route.pattern = "/api/v1/export";
  // It waits on its reader while the archive streams.
  route.pool = http::Pool::kLong;
  route.before = [h](http::Request& req, http::Response& res) {
    return RefuseUnauthenticated(*h, req, res, Activation::kActivate);
  };
  route.handler = [h](http::Request& req, http::Response& res) {
    std::optional<httpapi::ExportFile> file;
    httpapi::MediaSlotHold held;
    std::shared_ptr<httpapi::MediaHold> hold;
    try {
      const auto& agent = std::any_cast<const core::Agent&>(req.state);
      httpapi::MediaSlot slot =
          h->catalog().guards.mediaSlot({agent.WorkspaceID, agent.ID, ClientAddress(req)});
      if (!slot.granted) {
        WriteReply(httpapi::mediaBusyReply(), res);
        return;
      }
      held.release = std::move(slot.release);
      hold = slot.hold;
      auto ctx = Context::WithTimeout(h->context(), kRouteTimeout);
      auto built = httpapi::BuildExport(h->catalog(), ctx, agent);
      if (!built) {
        LogError(built.error());
        WriteReply(httpapi::problemUnexpected("export"), res);
        return;
      }
      file.emplace(std::move(*built));
    } catch (const std::exception& e) {
      WriteReply(httpapi::problemFromException(e, h->context()), res);
      return;
    }
    fileHeaders(res);
    res.SetHeader("Content-Disposition", "attachment; filename=\"ostrel-export.zip\"");
    auto stream = res.OpenStream("application/zip");
    // From here the client sets the pace: a reader that falls below the pool's minimum may lose
    // its slot to another client, and the answer then ends cut short.
    hold->ClientPaced();
    const auto wait = h->http().limits().writeTimeout;
    const size_t behind = h->http().limits().maxStreamBuffer > 2 * kExportPiece
                              ? h->http().limits().maxStreamBuffer - 2 * kExportPiece
                              : 0;
    // Waits for the reader to take enough, in short steps so a lost slot ends the answer soon.
    auto readerKeepsUp = [&] {
      for (auto until = std::chrono::steady_clock::now() + wait;
           !stream->WaitBuffered(behind, kExportStep);) {
        if (!stream->Open() || hold->Lost() || std::chrono::steady_clock::now() >= until) {
          return false;
        }
      }
      return !hold->Lost();
    };
    std::string piece;
    uint64_t sent = 0;
    for (;;) {
      piece.resize(kExportPiece);
      const ssize_t n = ::read(file->fd(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        LogError("export: reading the archive failed");
        break;  // the client sees a cut answer: no last chunk
      }
      if (n == 0) {
        stream->Close();
        break;
      }
      piece.resize(static_cast<size_t>(n));
      if (!readerKeepsUp() || !stream->Write(std::move(piece))) {
        break;
      }
      sent += static_cast<uint64_t>(n);
      hold->Moved(sent);
      piece = std::string();
    }
  };
  host.http().Add(std::move(route));
}

}  // namespace

void MountFileRoutes(HostServer& host) {
  mountUpload(host);
  mountDownload(host);
  mountExport(host);
}

}  // namespace ostrel::host
