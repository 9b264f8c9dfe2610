// A small logger for standard error that never prints secrets: every line passes through
// Redact, which masks credentials, age secret keys and bearer tokens wherever they appear.
#ifndef OSTREL_BASE_LOG_H_
#define OSTREL_BASE_LOG_H_

#include <string>
#include <string_view>

namespace ostrel {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kOff = 4 };

// Lines below this level are dropped. Starts at kInfo, or OSTREL_LOG (debug|info|warn|error|off).
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

void Log(LogLevel level, std::string_view message);
inline void LogDebug(std::string_view m) { Log(LogLevel::kDebug, m); }
inline void LogInfo(std::string_view m) { Log(LogLevel::kInfo, m); }
inline void LogWarn(std::string_view m) { Log(LogLevel::kWarn, m); }
inline void LogError(std::string_view m) { Log(LogLevel::kError, m); }

// Masks secret material: "vq_" credentials, "AGE-SECRET-KEY-1…" keys and the value after
// "Bearer ". What is masked becomes "[redacted]".
std::string Redact(std::string_view text);

// Where lines go; tests capture them. nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

}  // namespace ostrel

#endif  // OSTREL_BASE_LOG_H_
