// Instants with a kept UTC offset, RFC 3339 text, and an injectable clock.
#ifndef OSTREL_BASE_TIME_H_
#define OSTREL_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// An instant (seconds and nanoseconds since the Unix epoch, UTC) plus the offset it was written in.
// The default value is the zero time, 0001-01-01T00:00:00Z, which is still a real, writable time.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;           // 0..999,999,999
  int32_t offset_seconds = 0;  // east of UTC; kept when parsed, written back as given

  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  // Parses RFC 3339 ("2026-12-14T13:54:02.5+01:00", "…Z"); up to nine fractional digits.
  static std::optional<Time> Parse(std::string_view text);

  [[nodiscard]] bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  [[nodiscard]] int64_t UnixNanos() const { return seconds * 1000000000 + nanos; }
  [[nodiscard]] Time UTC() const { return Time{seconds, nanos, 0}; }
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  // RFC 3339 with fraction trimmed of trailing zeros (none when zero) and the kept offset.
  [[nodiscard]] std::string Format() const;

  // Instants compare by the moment they name, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds == b.seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) {
      return c;
    }
    return a.nanos <=> b.nanos;
  }
};

// Source of the current time; tests inject a FakeClock so nothing waits for real intervals.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Time Now() const = 0;
  // The process-wide real clock.
  static const Clock& System();
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1767225600)) : now_(start) {}  // 2026-01-01Z
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace ostrel

#endif  // OSTREL_BASE_TIME_H_
