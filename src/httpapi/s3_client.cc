#include "httpapi/s3_client.h"

#include <curl/curl.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"

namespace ostrel::httpapi {

namespace {

// An S3 error answer is a short XML document; more is not read.
constexpr size_t kMaxErrorBody = 64 * 1024;
struct Exchange {
  const ContextPtr* ctx = nullptr;
  std::string body;
  size_t limit = 0;
  bool overflow = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > ex->limit) {
    ex->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  ex->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return *ex->ctx && (*ex->ctx)->Done() ? 1 : 0;
}

struct Reply {
  long status = 0;
  std::string body;
};

class S3Objects : public ObjectStore {
 public:
  explicit S3Objects(S3Options o) : o_(std::move(o)) {
    while (!o_.endpoint.empty() && o_.endpoint.back() == '/') {
      o_.endpoint.pop_back();
    }
  }

  StoreResult Put(const ContextPtr& ctx, const std::string& key, std::string_view bytes) override {
    auto r = exchange(ctx, "PUT", key, bytes, kMaxErrorBody);
    if (!r) {
      return tl::unexpected(r.error());
    }
    if (r->status != 200) {
      return tl::unexpected(statusError("PUT", *r));
    }
    return {};
  }

  tl::expected<std::optional<std::string>, std::string> Get(const ContextPtr& ctx,
                                                            const std::string& key,
                                                            size_t maxBytes) override {
    auto r = exchange(ctx, "GET", key, std::nullopt, std::max(maxBytes, kMaxErrorBody));
    if (!r) {
      return tl::unexpected(r.error());
    }
    if (r->status == 404) {
      return std::optional<std::string>();
    }
    if (r->status != 200) {
      return tl::unexpected(statusError("GET", *r));
    }
    if (r->body.size() > maxBytes) {
      return tl::unexpected(std::string("object is larger than any blob"));
    }
    return std::optional<std::string>(std::move(r->body));
  }

  RemoveResult Delete(const ContextPtr& ctx, const std::string& key) override {
    // S3 answers a DELETE with 204 whether or not the object existed: a HEAD first tells which,
    // so that a caller reports only removals that took place.
    auto head = exchange(ctx, "HEAD", key, std::nullopt, kMaxErrorBody);
    if (!head) {
      return tl::unexpected(head.error());
    }
    if (head->status == 404) {
      return false;
    }
    if (head->status != 200) {
      return tl::unexpected(statusError("HEAD", *head));
    }
    auto r = exchange(ctx, "DELETE", key, std::nullopt, kMaxErrorBody);
    if (!r) {
      return tl::unexpected(r.error());
    }
    if (r->status != 204 && r->status != 200 && r->status != 404) {
      return tl::unexpected(statusError("DELETE", *r));
    }
    return true;
  }

 private:
  // The status and S3's error code, never the credentials or the request.
  static std::string statusError(const char* method, const Reply& r) {
    std::string code;
    if (auto at = r.body.find("<Code>"); at != std::string::npos) {
      auto end = r.body.find("</Code>", at);
      if (end != std::string::npos && end - at < 80) {
        code = " " + r.body.substr(at + 6, end - at - 6);
      }
    }
    return "S3 " + std::string(method) + " answered " + std::to_string(r.status) + code;
  }

  // One request about the object `key`.
  tl::expected<Reply, std::string> exchange(const ContextPtr& ctx, const char* method,
                                            const std::string& key,
                                            std::optional<std::string_view> body, size_t limit) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
      return tl::unexpected(std::string("S3: cannot start a transfer"));
    }
    CURL* h = curl.get();
    // Keys passed ValidObjectKey; escaping keeps any other byte from changing the address.
    char* escaped = curl_easy_escape(h, key.data(), static_cast<int>(key.size()));
    if (escaped == nullptr) {
      return tl::unexpected(std::string("S3: cannot address the object"));
    }
    const std::string url = o_.endpoint + "/" + o_.bucket + "/" + escaped;
    curl_free(escaped);

    Exchange ex;
    ex.ctx = &ctx;
    ex.limit = limit;
    const std::string_view payload = body.value_or(std::string_view());
    const Bytes digest = Sha256(payload.data(), payload.size());
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("x-amz-content-sha256: " + HexEncode(digest)).c_str());
    // No "Expect:" to switch off 100-continue: libcurl would sign that header and then not send
    // it, and S3 answers 100-continue as it should.
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> held(headers, curl_slist_free_all);
    const std::string sigv4 = "aws:amz:" + o_.region + ":s3";

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, o_.accessKeyID.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, o_.secretAccessKey.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (body) {
      // The whole payload from memory: libcurl signs it and sends it as is.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    } else if (std::strcmp(method, "HEAD") == 0) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);  // an answer without a body follows
    } else if (std::strcmp(method, "GET") != 0) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (ex.overflow) {
        return tl::unexpected(std::string("S3 ") + method + ": the answer is too large");
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        return tl::unexpected(std::string("S3 ") + method + ": cancelled");
      }
      return tl::unexpected(std::string("S3 ") + method + ": " + curl_easy_strerror(rc));
    }
    Reply r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(ex.body);
    return r;
  }

  S3Options o_;
};

}  // namespace

std::unique_ptr<ObjectStore> S3ObjectStore(S3Options options) {
  return std::make_unique<S3Objects>(std::move(options));
}

}  // namespace ostrel::httpapi
