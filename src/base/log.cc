/*
 * Drops messages below a threshold, masks secrets in the rest and hands each finished line to a
 * sink or to descriptor 2. The threshold and the sink are atomics, so they can change while other
 * threads log. The level is tested before any formatting or masking, so a dropped message costs
 * little.
 */
#include "base/log.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/platform/files.h"
#include "base/platform/system.h"
#include "base/time.h"

namespace ostrel {

namespace {

// Names match exactly, in lower case; an unset or unknown value gives kInfo.
LogLevel initialLevel() {
  const auto env = platform::GetEnv("OSTREL_LOG");
  if (!env) {
    return LogLevel::kInfo;
  }
  std::string_view v(*env);
  if (v == "debug") return LogLevel::kDebug;
  if (v == "warn") return LogLevel::kWarn;
  if (v == "error") return LogLevel::kError;
  if (v == "off") return LogLevel::kOff;
  return LogLevel::kInfo;
}

std::atomic<int> gLevel{static_cast<int>(initialLevel())};
std::atomic<LogSink> gSink{nullptr};
std::mutex gWriteMu;

bool startsWithFold(std::string_view text, size_t at, std::string_view word) {
  // A word that would run past the end is no match, so Redact can ask at any position.
  if (at + word.size() > text.size()) {
    return false;
  }
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == '~' || c == '+' || c == '/' || c == '=';
}

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kOff: return "off";
  }
  return "info";
}

}  // namespace

void SetLogLevel(LogLevel level) { gLevel = static_cast<int>(level); }
LogLevel GetLogLevel() { return static_cast<LogLevel>(gLevel.load()); }
void SetLogSink(LogSink sink) { gSink = sink; }

std::string Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t skip = 0;
    if (startsWithFold(text, i, "vq_")) {
      skip = 3;
      while (i + skip < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + skip]))) {
        ++skip;
      }
      // The count includes the prefix: 15 hex digits give 18 and stay, 16 give 19 and are masked.
      if (skip < 3 + 16) {
        skip = 0;  // too short to be a credential; leave it
      }
    } else if (startsWithFold(text, i, "AGE-SECRET-KEY-1")) {
      skip = 16;
      while (i + skip < text.size() && std::isalnum(static_cast<unsigned char>(text[i + skip]))) {
        ++skip;
      }
    } else if (startsWithFold(text, i, "Bearer ")) {
      // The prefix is copied as written and only the token is replaced: "bearer abc def" becomes
      // "bearer [redacted] def".
      out.append(text.substr(i, 7));
      i += 7;
      size_t n = 0;
      while (i + n < text.size() && tokenChar(text[i + n])) {
        ++n;
      }
      if (n > 0) {
        out += "[redacted]";
      }
      i += n;
      continue;
    }
    if (skip > 0) {
      out += "[redacted]";
      i += skip;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

void Log(LogLevel level, std::string_view message) {
  // kOff as a threshold outranks the other levels; as a message level it would pass the
  // comparison, hence the second test.
  if (static_cast<int>(level) < gLevel.load() || level == LogLevel::kOff) {
    return;
  }
  std::string line = Time::Now().Format();
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += Redact(message);
  line += '\n';
  // The sink runs outside gWriteMu, so it may be called from several threads at once.
  if (LogSink sink = gSink.load()) {
    sink(line);
    return;
  }
  // Held across the whole loop, so partial writes from different threads cannot interleave.
  std::lock_guard lock(gWriteMu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = platform::WriteFd(2, p, left);
    // The rest of the line is dropped and the caller is not told.
    if (n <= 0) {
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace ostrel
