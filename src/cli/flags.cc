#include "cli/flags.h"

#include <limits>

namespace ostrel::cli {

std::string* FlagSet::String(const std::string& name, std::string def, std::string help) {
  auto v = std::make_unique<std::string>(def);
  std::string* p = v.get();
  flags_[name] = Flag{std::move(help), std::move(def), std::move(v)};
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  auto v = std::make_unique<bool>(def);
  bool* p = v.get();
  flags_[name] = Flag{std::move(help), def ? "true" : "false", std::move(v)};
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string help) {
  auto v = std::make_unique<int64_t>(def);
  int64_t* p = v.get();
  flags_[name] = Flag{std::move(help), std::to_string(def), std::move(v)};
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name,
                                            std::chrono::nanoseconds def, std::string help) {
  auto v = std::make_unique<std::chrono::nanoseconds>(def);
  std::chrono::nanoseconds* p = v.get();
  flags_[name] = Flag{std::move(help), FormatDuration(def), std::move(v)};
  return p;
}

bool ParseDurationWord(const std::string& text, std::chrono::nanoseconds* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) {
    return false;
  }
  constexpr uint64_t kMax = uint64_t{1} << 63;  // one past INT64_MAX: the negative limit
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},          {"us", 1000},          {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
      {"ms", 1000000},    {"s", 1000000000},     {"m", 60000000000},  {"h", 3600000000000}};
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > (kMax - (s[0] - '0')) / 10) {
        return false;
      }
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    // Fraction digits past what 64 bits hold are dropped, as they cannot change the result.
    uint64_t frac = 0, scale = 1;
    size_t fracDigits = 0;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale <= uint64_t{1} << 59) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++fracDigits;
      }
    }
    if (digits == 0 && fracDigits == 0) {
      return false;
    }
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && (s[unitLen] < '0' || s[unitLen] > '9')) {
      ++unitLen;
    }
    std::string_view unit = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    uint64_t mult = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == unit) {
        mult = ns;
      }
    }
    if (mult == 0) {
      return false;
    }
    if (whole > kMax / mult) {
      return false;
    }
    uint64_t v = whole * mult;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<long double>(frac) *
                                 (static_cast<long double>(mult) / static_cast<long double>(scale)));
      if (v > kMax) {
        return false;
      }
    }
    if (v > kMax - total) {
      return false;
    }
    total += v;
  }
  if (!negative && total > kMax - 1) {
    return false;
  }
  *out = std::chrono::nanoseconds(negative ? static_cast<int64_t>(0 - total)
                                           : static_cast<int64_t>(total));
  return true;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) {
    return "0s";
  }
  bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Fraction digits without trailing zeros.
  auto frac = [](uint64_t v, int digits) {
    std::string f;
    for (int i = 0; i < digits; ++i) {
      f.insert(f.begin(), static_cast<char>('0' + v % 10));
      v /= 10;
    }
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
    return f.empty() ? std::string() : "." + f;
  };
  std::string out;
  if (u < 1000000000) {
    // Below one second: the largest of ns, µs and ms that keeps an integer part.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = std::to_string(u / 1000) + frac(u % 1000, 3) + "\xc2\xb5s";
    } else {
      out = std::to_string(u / 1000000) + frac(u % 1000000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000;
    out = std::to_string(secs % 60) + frac(u % 1000000000, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) {
        out = std::to_string(mins / 60) + "h" + out;
      }
    }
  }
  return negative ? "-" + out : out;
}

bool ParseBoolWord(const std::string& s, bool* out) {
  static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.count(s) > 0) {
    *out = true;
    return true;
  }
  if (kFalse.count(s) > 0) {
    *out = false;
    return true;
  }
  return false;
}

bool ParseIntWord(const std::string& s, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x') {
      base = 16;
    } else if (p == 'o') {
      base = 8;
    } else if (p == 'b') {
      base = 2;
    }
    if (base != 10) {
      i += 2;
      prefixed = true;
    } else {
      base = 8;  // a leading zero means octal
      i += 1;
      prefixed = true;
    }
  }
  if (i >= s.size() && !(prefixed && base == 8)) {
    return false;
  }
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool lastUnderscore = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prefixed || lastUnderscore) {
        return false;
      }
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    if (d >= base) {
      return false;
    }
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (lastUnderscore) {
    return false;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool FlagSet::set(Flag& f, const std::string& name, const std::string& text, std::string* error) {
  bool ok = true;
  if (auto* s = std::get_if<std::unique_ptr<std::string>>(&f.value)) {
    **s = text;
  } else if (auto* b = std::get_if<std::unique_ptr<bool>>(&f.value)) {
    ok = ParseBoolWord(text, b->get());
  } else if (auto* n = std::get_if<std::unique_ptr<int64_t>>(&f.value)) {
    ok = ParseIntWord(text, n->get());
  } else if (auto* d = std::get_if<std::unique_ptr<std::chrono::nanoseconds>>(&f.value)) {
    ok = ParseDurationWord(text, d->get());
  }
  if (!ok) {
    *error = "invalid value \"" + text + "\" for flag -" + name + ": parse error";
    return false;
  }
  given_.insert(name);
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      break;  // not a flag ("-" alone included)
    }
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the flags
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *error = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        return Outcome::kHelp;
      }
      *error = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (std::holds_alternative<std::unique_ptr<bool>>(f.value) && !hasValue) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *error = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[++i];
    }
    if (!set(f, name, value, error)) {
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    bool isString = std::holds_alternative<std::unique_ptr<std::string>>(f.value);
    bool isInt = std::holds_alternative<std::unique_ptr<int64_t>>(f.value);
    bool isDuration = std::holds_alternative<std::unique_ptr<std::chrono::nanoseconds>>(f.value);
    if (isString) {
      out += " string";
    } else if (isInt) {
      out += " int";
    } else if (isDuration) {
      out += " duration";
    }
    out += "\n    \t" + f.help;
    bool zero = isString ? f.defText.empty()
                         : (f.defText == "false" || f.defText == "0" || f.defText == "0s");
    if (!zero) {
      out += isString ? " (default \"" + f.defText + "\")" : " (default " + f.defText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ostrel::cli
