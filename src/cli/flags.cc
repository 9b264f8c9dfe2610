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
    if (isString) {
      out += " string";
    } else if (isInt) {
      out += " int";
    }
    out += "\n    \t" + f.help;
    bool zero = isString ? f.defText.empty() : (f.defText == "false" || f.defText == "0");
    if (!zero) {
      out += isString ? " (default \"" + f.defText + "\")" : " (default " + f.defText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace ostrel::cli
