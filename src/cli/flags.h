// Command-line flags in the syntax users of Go programs know: one or two leading dashes, the
// value after "=" or as the next argument (booleans take only "=", alone they mean true),
// integers with base prefixes, the last of repeated flags wins, and parsing stops at the first
// argument that is not a flag or after "--".
#ifndef OSTREL_CLI_FLAGS_H_
#define OSTREL_CLI_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::cli {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Define a flag; the returned pointer stays valid for the life of the set.
  std::string* String(const std::string& name, std::string def, std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  int64_t* Int(const std::string& name, int64_t def, std::string help);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def,
                                     std::string help);

  // Parses `args` (without the command word). kHelp for -h/-help (unless defined), kError with a
  // message for an undefined flag, a missing value or a bad value.
  Outcome Parse(const std::vector<std::string>& args, std::string* error);

  // Arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line (even with its default value).
  [[nodiscard]] bool Given(const std::string& name) const { return given_.count(name) > 0; }
  // "Usage of <name>:" and every flag, sorted by name, with its help text and default.
  [[nodiscard]] std::string Usage() const;

 private:
  struct Flag {
    std::string help;
    std::string defText;
    std::variant<std::unique_ptr<std::string>, std::unique_ptr<bool>, std::unique_ptr<int64_t>,
                 std::unique_ptr<std::chrono::nanoseconds>>
        value;
  };
  bool set(Flag& f, const std::string& name, const std::string& text, std::string* error);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
};

// Boolean words: 1, t, T, TRUE, true, True and their false counterparts.
bool ParseBoolWord(const std::string& s, bool* out);
// A signed 64-bit integer in decimal or with a 0x, 0o, 0b (or leading 0 octal) prefix; "_"
// separators are allowed only after a prefix.
bool ParseIntWord(const std::string& s, int64_t* out);
// A duration as Go writes it: a sign, then decimal numbers with optional fractions, each with a
// unit of ns, us (or µs), ms, s, m or h ("1h30m", "1.5s", "-300ms"); "0" alone is zero.
bool ParseDurationWord(const std::string& s, std::chrono::nanoseconds* out);
// The same form back: "5m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_FLAGS_H_
