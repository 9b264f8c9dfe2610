// Request and Response: the plain parts handlers touch.

#include "base/record.h"
#include "http/server.h"
#include "http/stream.h"

namespace ostrel::http {

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) {
      return true;
    }
  }
  return false;
}

// The first match wins when a name repeats. A missing header and an empty one both give an empty
// string; hasHeader tells them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) {
      return v;
    }
  }
  return {};
}

// Keys are compared exactly, unlike header names, which ignore ASCII case.
bool Request::hasParam(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) {
      return true;
    }
  }
  return false;
}

std::string Request::param(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) {
      return v;
    }
  }
  return {};
}

// Overwrites the first entry whose name matches in any case, keeping its place and the spelling it
// was first given; otherwise appends.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::SetContent(std::string b, std::string type) {
  body = std::move(b);
  contentType = std::move(type);
}

StreamPtr Response::OpenStream(std::string type, StreamOptions options) {
  // One stream per response: a later call gets the stream already opened, and its `type` and
  // `options` are ignored.
  if (streamHook && streamHook->stream) {
    return streamHook->stream;
  }
  // Set before the hook runs, because the hook is handed this response and reads the type from it.
  contentType = std::move(type);
  if (streamHook && streamHook->open) {
    streamHook->stream = streamHook->open(*this, contentType, options);
    return streamHook->stream;
  }
  // Outside a server (a handler called directly): a stream that accepts and forgets.
  if (!streamHook) {
    streamHook = std::make_shared<StreamHook>();
  }
  // The empty weak_ptr means there is no sink to write to. Storing the stream in the hook makes a
  // second call return this same one.
  streamHook->stream = std::make_shared<StreamImpl>(std::weak_ptr<StreamSink>{},
                                                    StreamFraming::kDetached,
                                                    Limits{}.maxStreamBuffer, std::move(options));
  return streamHook->stream;
}

}  // namespace ostrel::http
