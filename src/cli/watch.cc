#include "cli/watch.h"

#include "base/json.h"
#include "base/record.h"
#include "client/rest.h"
#include "inbox/crypto.h"
#include "inbox/event.h"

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
  LineReader(const ContextPtr& ctx, int64_t& cursor, const Config& cfg, std::ostream& out,
             std::ostream& err)
      : ctx_(ctx), cursor_(cursor), cfg_(cfg), out_(out), err_(err) {}

  // False ends the stream: a line longer than the bound, or a fatal error.
  bool Feed(std::string_view chunk) {
    started_ = true;
    if (!fatal_.empty()) {
      return false;
    }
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
      if (!fatal_.empty()) {
        return false;
      }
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
  // What ends the program: an encrypted event that does not decode, or a failed check.
  [[nodiscard]] const std::string& Fatal() const { return fatal_; }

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
    if (cfg_.CryptoPath.empty()) {
      out_ << line << '\n';
      out_.flush();
      cursor_ = *seq;
      return;
    }
    auto event = inbox::DecodeInboxEvent(line);
    if (!event) {
      fatal_ = event.error();
      return;
    }
    auto deliver = inbox::decryptInboxEvent(ctx_, *event, cfg_);
    if (!deliver) {
      if (deliver.error().kind != inbox::EventCheckError::Kind::kVerdict) {
        fatal_ = deliver.error().message;
        return;
      }
      // A verdict on this event alone: say so and read on.
      err_ << "ostrel: event " << *seq << ": " << deliver.error().message << '\n';
      err_.flush();
      cursor_ = *seq;
      return;
    }
    if (*deliver) {
      out_ << Encode(*event) << '\n';
      out_.flush();
    }
    cursor_ = *seq;
  }

  const ContextPtr& ctx_;
  int64_t& cursor_;
  const Config& cfg_;
  std::ostream& out_;
  std::ostream& err_;
  std::string buf_;
  std::string fatal_;
  bool started_ = false;
};

}  // namespace

tl::expected<void, std::string> watch(const ContextPtr& ctx, int64_t after, const Config& cfg,
                                      std::ostream& out, std::ostream& err,
                                      const WatchOptions& options) {
  int64_t cursor = after;
  while (!ctx->Done()) {
    // Encrypted events are checked under a context of their own: a cancelled read must not
    // leave a check half done.
    const ContextPtr check = Context::Background();
    LineReader reader(check, cursor, cfg, out, err);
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
    if (!reader.Fatal().empty()) {
      return tl::unexpected(reader.Fatal());
    }
    // The body ended or broke (end of stream, read error, overlong line, time limit).
    reader.Finish();
    if (!reader.Fatal().empty()) {
      return tl::unexpected(reader.Fatal());
    }
    ctx->WaitFor(options.reopenDelay);
  }
  return {};
}

}  // namespace ostrel::cli
