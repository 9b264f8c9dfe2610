#include "cli/watch.h"

#include "base/json.h"
#include "client/rest.h"

namespace ostrel::cli {

using client::Config;
using client::requestContext;
using client::BodySink;

namespace {

// The `seq` of an event line's JSON, or nothing when the line is not an event.
std::optional<int64_t> eventSeq(std::string_view json) {
  auto v = ParseGenericJSON(json);
  if (!v || !v->is_object()) {
    return std::nullopt;
  }
  auto it = v->find("seq");
  if (it == v->end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  return it->get<int64_t>();
}

// Splits the body into lines and handles each as it completes.
class LineReader {
 public:
  LineReader(int64_t& cursor, std::ostream& out) : cursor_(cursor), out_(out) {}

  // False ends the stream: a line longer than the bound.
  bool Feed(std::string_view chunk) {
    started_ = true;
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        buf_.append(chunk);
        return buf_.size() <= kWatchMaxLine;
      }
      buf_.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (buf_.size() > kWatchMaxLine) {
        return false;
      }
      handle();
      buf_.clear();
    }
    return true;
  }

  // The last line when the body ended without a line break.
  void Finish() {
    if (!buf_.empty() && buf_.size() <= kWatchMaxLine) {
      handle();
    }
    buf_.clear();
  }

  // Whether the successful head arrived (the body is then being read).
  [[nodiscard]] bool Started() const { return started_; }

 private:
  void handle() {
    std::string_view line = buf_;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    constexpr std::string_view kPrefix = "data: ";
    if (!line.starts_with(kPrefix)) {
      return;
    }
    line.remove_prefix(kPrefix.size());
    auto seq = eventSeq(line);
    if (!seq) {
      return;
    }
    out_ << line << '\n';
    out_.flush();
    cursor_ = *seq;
  }

  int64_t& cursor_;
  std::ostream& out_;
  std::string buf_;
  bool started_ = false;
};

}  // namespace

tl::expected<void, std::string> watch(const ContextPtr& ctx, int64_t after, const Config& cfg,
                                      std::ostream& out, std::ostream& err,
                                      const WatchOptions& options) {
  if (!cfg.CryptoPath.empty()) {
    // Encrypted feeds need the client's encryption layer to open each event.
    return tl::unexpected(std::string(
        "watching an end-to-end encrypted connection is not supported by this build of ostrel "
        "yet"));
  }
  int64_t cursor = after;
  while (!ctx->Done()) {
    LineReader reader(cursor, out);
    BodySink sink = [&](std::string_view chunk) { return reader.Feed(chunk); };
    auto res = requestContext(ctx, "GET", "/events?after=" + std::to_string(cursor), std::nullopt,
                              cfg, &sink);
    if (!res && !reader.Started()) {
      if (ctx->Done()) {
        break;
      }
      err << res.error() << '\n';
      err.flush();
      ctx->WaitFor(options.retryDelay);
      continue;
    }
    // The body ended or broke (end of stream, read error, overlong line, time limit).
    reader.Finish();
    ctx->WaitFor(options.reopenDelay);
  }
  return {};
}

}  // namespace ostrel::cli
