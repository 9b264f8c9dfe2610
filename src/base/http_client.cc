#include "base/http_client.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "base/platform/net.h"
#include "base/platform/system.h"
#include "base/stop_signals.h"

namespace ostrel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl, opened on first use rather than linked: with the thirty-odd libraries it pulls in,
// loading and relocating it is most of what starting a process costs, and many runs of a
// program never make a request. HttpPreload opens it ahead of the first request.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

struct CurlLoad {
  std::once_flag once;
  Curl api{};
  std::string error;  // set when the library could not be opened
};

CurlLoad& curlLoad() {
  static CurlLoad* load = new CurlLoad();  // never torn down: a detached loader may still run
  return *load;
}

template <typename Fn>
bool bind(void* lib, const char* name, Fn& into, std::string& error) {
  void* sym = platform::LibrarySymbol(lib, name);
  if (sym == nullptr) {
    error = std::string("http: libcurl has no ") + name;
    return false;
  }
  into = reinterpret_cast<Fn>(sym);
  return true;
}

// The loaded library, or the reason there is none.
tl::expected<const Curl*, std::string> curlLibrary() {
  CurlLoad& load = curlLoad();
  std::call_once(load.once, [&load] {
    std::string why;
    void* lib = platform::OpenLibrary(platform::LibraryFileName("curl", 4), &why);
    if (lib == nullptr) {
      load.error = "http: cannot load libcurl: " + why;
      return;
    }
    Curl& c = load.api;
    std::string& e = load.error;
    if (!bind(lib, "curl_global_init", c.global_init, e) ||
        !bind(lib, "curl_easy_init", c.easy_init, e) ||
        !bind(lib, "curl_easy_setopt", c.easy_setopt, e) ||
        !bind(lib, "curl_easy_getinfo", c.easy_getinfo, e) ||
        !bind(lib, "curl_easy_cleanup", c.easy_cleanup, e) ||
        !bind(lib, "curl_easy_reset", c.easy_reset, e) ||
        !bind(lib, "curl_easy_strerror", c.easy_strerror, e) ||
        !bind(lib, "curl_slist_append", c.slist_append, e) ||
        !bind(lib, "curl_slist_free_all", c.slist_free_all, e) ||
        !bind(lib, "curl_multi_init", c.multi_init, e) ||
        !bind(lib, "curl_multi_add_handle", c.multi_add_handle, e) ||
        !bind(lib, "curl_multi_remove_handle", c.multi_remove_handle, e) ||
        !bind(lib, "curl_multi_perform", c.multi_perform, e) ||
        !bind(lib, "curl_multi_poll", c.multi_poll, e) ||
        !bind(lib, "curl_multi_wakeup", c.multi_wakeup, e) ||
        !bind(lib, "curl_multi_info_read", c.multi_info_read, e) ||
        !bind(lib, "curl_multi_cleanup", c.multi_cleanup, e)) {
      return;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      e = "http: cannot initialise libcurl";
    }
  });
  if (!load.error.empty()) {
    return tl::unexpected(load.error);
  }
  return &load.api;
}

// The handle HttpKeepAlive shares among this thread's exchanges. An exchange runs on a multi
// handle of its own (see perform), which holds the open connections: the kept one goes with
// the kept handle.
struct KeptHandle {
  int scopes = 0;          // HttpKeepAlive objects alive on this thread
  CURL* curl = nullptr;    // made by the first exchange in scope
  CURLM* multi = nullptr;  // likewise
  bool busy = false;       // an exchange is running on it
};
thread_local KeptHandle tKept;

// A kept connection older than this is not reused: a server closes idle connections (ours after
// a minute by default), and one closed while a request is on its way fails that request.
constexpr long kKeptConnectionSeconds = 30;

// The handles of one exchange: the thread's kept ones when they are free, else its own.
class ExchangeHandle {
 public:
  explicit ExchangeHandle(const Curl& api) : api_(api) {
    if (tKept.scopes > 0 && !tKept.busy) {
      if (tKept.curl == nullptr) {
        tKept.curl = api.easy_init();
      } else {
        // Back to a new handle's options; the open connections stay.
        api.easy_reset(tKept.curl);
      }
      if (tKept.multi == nullptr) {
        tKept.multi = api.multi_init();
      }
      if (tKept.curl != nullptr && tKept.multi != nullptr) {
        curl_ = tKept.curl;
        multi_ = tKept.multi;
        kept_ = true;
        tKept.busy = true;
        return;
      }
    }
    curl_ = api.easy_init();
    multi_ = api.multi_init();
  }
  ~ExchangeHandle() {
    if (kept_) {
      tKept.busy = false;
      return;
    }
    if (multi_ != nullptr) {
      api_.multi_cleanup(multi_);
    }
    if (curl_ != nullptr) {
      api_.easy_cleanup(curl_);
    }
  }
  ExchangeHandle(const ExchangeHandle&) = delete;
  ExchangeHandle& operator=(const ExchangeHandle&) = delete;

  [[nodiscard]] CURL* get() const { return curl_; }
  [[nodiscard]] CURLM* multi() const { return multi_; }

 private:
  const Curl& api_;
  CURL* curl_ = nullptr;
  CURLM* multi_ = nullptr;
  bool kept_ = false;
};

// Runs the exchange of `curl` on `multi` until it ends or `ctx` is done. libcurl's own loop
// (curl_easy_perform) looks at a cancelled context only through the progress callback, which it
// calls about once a second while a connection is idle: an event stream waiting for events or a
// long poll then kept a stopping program waiting for up to a second, longer on a loaded
// machine. Here cancelling the context wakes the wait at once.
CURLcode perform(const Curl& api, CURLM* multi, CURL* curl, const ContextPtr& ctx) {
  if (api.multi_add_handle(multi, curl) != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  uint64_t wake = 0;
  if (ctx) {
    wake = ctx->OnCancel([&api, multi] { (void)api.multi_wakeup(multi); });
  }
  // Every way out below has set this; a failure of the multi calls themselves is reported as a
  // failed start, which they are in practice (out of memory, a broken wakeup pipe).
  CURLcode rc = CURLE_FAILED_INIT;
  for (;;) {
    int running = 0;
    if (api.multi_perform(multi, &running) != CURLM_OK) {
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) {
      break;
    }
    if (ctx && ctx->Done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // The wait ends at the connection's next event, at libcurl's next timer (its time limits
    // included), or when a cancellation wakes it.
    if (running == 0 || api.multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      break;
    }
  }
  if (wake != 0) {
    ctx->RemoveCallback(wake);
  }
  (void)api.multi_remove_handle(multi, curl);
  return rc;
}

// State shared with libcurl's callbacks for one exchange.
struct Exchange {
  const Curl* api = nullptr;
  CURL* curl = nullptr;
  const ContextPtr* ctx = nullptr;
  const HttpHeadFn* onHead = nullptr;
  const HttpDataFn* onData = nullptr;
  HttpResponse head;
  bool headDelivered = false;
  bool stoppedByCaller = false;

  bool deliverHead() {
    if (headDelivered) {
      return true;
    }
    headDelivered = true;
    api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    if (*onHead && !(*onHead)(head)) {
      stoppedByCaller = true;
      return false;
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer came first): start over.
    ex->head.headers.clear();
    return line.size();
  }
  auto t = trim(line);
  if (t.empty()) {
    // The end of a header block: hand over the head now, before any body arrives (an event
    // stream may send nothing for a long time). Interim 1xx blocks are not the answer.
    long status = 0;
    ex->api->easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !ex->deliverHead()) {
      return 0;
    }
    return line.size();
  }
  auto colon = t.find(':');
  if (colon != std::string_view::npos) {
    ex->head.headers.emplace_back(lower(trim(t.substr(0, colon))),
                                  std::string(trim(t.substr(colon + 1))));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (!ex->deliverHead()) {
    return 0;
  }
  if (!(*ex->onData)(std::string_view(data, len))) {
    ex->stoppedByCaller = true;
    return 0;
  }
  return len;
}

// Sockets are made close-on-exec from the start: a kept connection outlives its exchange, and a
// program this one starts in the meantime must not inherit it.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  auto s = platform::OpenSocketNoInherit(address->family, address->socktype, address->protocol);
  return s == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return (*ex->ctx && (*ex->ctx)->Done()) ? 1 : 0;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  const auto want = lower(name);
  std::optional<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == want) {
      out = v;
    }
  }
  return out;
}

HttpPreload::HttpPreload() {
  try {
    // It may outlive the start of the program's stop watcher: a Ctrl-C must not end the
    // program through it.
    thread_ = std::thread([] {
      LeaveStopSignalsToOthers();
      (void)curlLibrary();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first request loads the library itself.
  }
}

HttpPreload::~HttpPreload() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

HttpKeepAlive::HttpKeepAlive() { ++tKept.scopes; }

HttpKeepAlive::~HttpKeepAlive() {
  if (--tKept.scopes > 0 || (tKept.curl == nullptr && tKept.multi == nullptr)) {
    return;
  }
  // A handle exists only once the library has loaded.
  if (auto loaded = curlLibrary()) {
    if (tKept.multi != nullptr) {
      (*loaded)->multi_cleanup(tKept.multi);
    }
    if (tKept.curl != nullptr) {
      (*loaded)->easy_cleanup(tKept.curl);
    }
  }
  tKept.curl = nullptr;
  tKept.multi = nullptr;
}

tl::expected<HttpResponse, std::string> HttpStream(const ContextPtr& ctx, const HttpRequest& req,
                                                   const HttpHeadFn& on_head,
                                                   const HttpDataFn& on_data) {
  auto loaded = curlLibrary();
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  const Curl& api = **loaded;
  if (ctx && ctx->Done()) {
    return tl::unexpected(*ctx->Err());
  }
  ExchangeHandle handle(api);
  CURL* curl = handle.get();
  if (curl == nullptr || handle.multi() == nullptr) {
    return tl::unexpected(std::string("http: cannot create a client handle"));
  }
  Exchange ex;
  ex.api = &api;
  ex.curl = curl;
  ex.ctx = &ctx;
  ex.onHead = &on_head;
  ex.onData = &on_data;

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    if (!req.bearer.empty() && lower(k) == "authorization") {
      continue;
    }
    headers = api.slist_append(headers, (k + ": " + v).c_str());
  }
  if (!req.bearer.empty()) {
    headers = api.slist_append(headers, ("Authorization: Bearer " + req.bearer).c_str());
  }
  // Bodies up to 1 MiB go at once. A larger one first asks whether the server takes it: a
  // server that refuses it (too large, no credential) answers before any of it is sent, where
  // a body sent regardless would be cut off and the answer lost with the connection.
  constexpr size_t kAskFirst = size_t{1} << 20;
  headers = api.slist_append(headers, req.body.size() > kAskFirst ? "Expect: 100-continue"
                                                                   : "Expect:");

  api.easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  std::optional<std::chrono::milliseconds> limit = req.timeout;
  bool limitIsDeadline = false;
  if (ctx) {
    if (auto rem = ctx->Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem) +
                std::chrono::milliseconds(1);
      if (!limit || ms < *limit) {
        limit = ms;
        limitIsDeadline = true;
      }
    }
  }
  if (limit) {
    api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));
  }
  if (req.method == "GET") {
    api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    api.easy_setopt(curl, CURLOPT_POST, 1L);
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      api.easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);

  api.easy_setopt(curl, CURLOPT_MAXAGE_CONN, kKeptConnectionSeconds);
  api.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);

  const CURLcode rc = perform(api, handle.multi(), curl, ctx);
  if (rc == CURLE_OK) {
    ex.deliverHead();  // a response without a body
  }
  // The handle no longer points at the header list or the body (a kept handle outlives both).
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  api.slist_free_all(headers);

  if (rc != CURLE_OK && !ex.stoppedByCaller) {
    if (rc == CURLE_OPERATION_TIMEDOUT && limitIsDeadline) {
      // curl's timer can end the transfer a fraction of a millisecond before the context's
      // deadline (seen here under load); wait that out, so the caller sees its own deadline
      // and not a transport failure. A connect timeout far from the deadline is left alone.
      if (auto rem = ctx->Remaining(); rem && *rem <= std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(*rem);
      }
    }
    if (ctx && ctx->Done()) {
      return tl::unexpected(*ctx->Err());
    }
    return tl::unexpected(std::string("http: ") + api.easy_strerror(rc));
  }
  return std::move(ex.head);
}

tl::expected<HttpResponse, std::string> HttpDo(const ContextPtr& ctx, const HttpRequest& req) {
  std::string body;
  bool tooLarge = false;
  auto res = HttpStream(
      ctx, req, nullptr, [&](std::string_view chunk) {
        if (body.size() + chunk.size() > req.max_body) {
          tooLarge = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!res) {
    return res;
  }
  if (tooLarge) {
    return tl::unexpected("http: response body larger than " + std::to_string(req.max_body) +
                          " bytes");
  }
  res->body = std::move(body);
  return res;
}

bool SseParser::Feed(std::string_view chunk) {
  if (!error_.empty()) {
    return false;
  }
  size_t start = buf_.size();
  buf_.append(chunk);
  size_t lineStart = 0;
  for (size_t i = start; i < buf_.size(); ++i) {
    const char c = buf_[i];
    if (skipLf_) {
      skipLf_ = false;
      if (c == '\n' && i == lineStart) {
        lineStart = i + 1;
        continue;
      }
    }
    if (c != '\n' && c != '\r') {
      // Jump to the next terminator quickly; long data lines are the common case.
      size_t next = buf_.find_first_of("\r\n", i);
      if (next == std::string::npos) {
        break;
      }
      i = next - 1;
      continue;
    }
    if (!line(std::string_view(buf_).substr(lineStart, i - lineStart))) {
      buf_.clear();
      return false;
    }
    if (c == '\r') {
      skipLf_ = true;
    }
    lineStart = i + 1;
  }
  buf_.erase(0, lineStart);
  if (buf_.size() + cur_.data.size() > maxEvent_) {
    error_ = "event stream: event larger than " + std::to_string(maxEvent_) + " bytes";
    return false;
  }
  return true;
}

bool SseParser::line(std::string_view l) {
  if (l.empty()) {
    if (!hasData_) {
      cur_ = SseEvent{};
      return true;
    }
    SseEvent ev = std::move(cur_);
    cur_ = SseEvent{};
    hasData_ = false;
    if (!onEvent_(std::move(ev))) {
      error_ = "stopped";
      return false;
    }
    return true;
  }
  if (l.front() == ':') {
    return true;
  }
  std::string_view field = l;
  std::string_view value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
  }
  if (field == "data") {
    if (hasData_) {
      cur_.data.push_back('\n');
    }
    cur_.data.append(value);
    hasData_ = true;
    if (cur_.data.size() > maxEvent_) {
      error_ = "event stream: event larger than " + std::to_string(maxEvent_) + " bytes";
      return false;
    }
  } else if (field == "event") {
    cur_.event = std::string(value);
  } else if (field == "id") {
    cur_.id = std::string(value);
  }
  return true;
}

}  // namespace ostrel
