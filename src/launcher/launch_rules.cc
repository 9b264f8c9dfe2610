#include "launcher/launch_rules.h"

namespace ostrel::launcher {

namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// %#x as the messages want it: lowercase hexadecimal with a 0x prefix, also for zero.
std::string hexValue(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

}  // namespace

TargetChoice targetForMachine(std::uint16_t machine) {
  switch (machine) {
    case kMachineAmd64:
      return {"windows-amd64", ""};
    case kMachineArm64:
      return {"windows-arm64", ""};
    default:
      return {"", "unsupported Windows architecture: " + hexValue(machine)};
  }
}

std::string detectArchitectureError(std::string_view systemText) {
  return "detect Windows architecture: " + std::string(systemText);
}

bool handlesConsoleEvent(std::uint32_t event) { return event == 0 || event == 1; }

std::wstring childPathFor(std::wstring_view launcherPath, std::string_view folder) {
  std::wstring path;
  std::size_t slash = launcherPath.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) {
    path.assign(launcherPath.substr(0, slash + 1));
  }
  // The folder names are ASCII, so widening byte by byte is exact.
  path.append(folder.begin(), folder.end());
  path.append(L"\\ostrel.exe");
  return path;
}

std::size_t programNameEnd(std::wstring_view commandLine) {
  if (!commandLine.empty() && commandLine.front() == L'"') {
    std::size_t close = commandLine.find(L'"', 1);
    return close == std::wstring_view::npos ? commandLine.size() : close + 1;
  }
  std::size_t i = 0;
  while (i < commandLine.size() && !isBlank(commandLine[i])) {
    ++i;
  }
  return i;
}

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote doubles, and one more escapes the quote itself.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote double, or they would escape it.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring childCommandLine(std::wstring_view childPath,
                              std::wstring_view launcherCommandLine) {
  std::wstring out = quoteArgument(childPath);
  std::wstring_view tail = launcherCommandLine.substr(programNameEnd(launcherCommandLine));
  // After a quoted name the next argument may start at once ("name"arg); the child's parser
  // needs a blank there to see the same argument.
  if (!tail.empty() && !isBlank(tail.front())) {
    out.push_back(L' ');
  }
  out.append(tail);
  return out;
}

std::wstring commandLineFromArguments(std::wstring_view childPath,
                                      const std::vector<std::wstring>& args) {
  std::wstring out = quoteArgument(childPath);
  for (const auto& arg : args) {
    out.push_back(L' ');
    out.append(quoteArgument(arg));
  }
  return out;
}

std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine) {
  std::vector<std::wstring> args;
  std::size_t nameEnd = programNameEnd(commandLine);
  std::wstring_view name = commandLine.substr(0, nameEnd);
  if (!name.empty() && name.front() == L'"') {
    name.remove_prefix(1);
    if (!name.empty() && name.back() == L'"') {
      name.remove_suffix(1);
    }
  }
  args.emplace_back(name);

  std::size_t i = nameEnd;
  const std::size_t n = commandLine.size();
  while (true) {
    while (i < n && isBlank(commandLine[i])) {
      ++i;
    }
    if (i >= n) {
      break;
    }
    std::wstring arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(commandLine[i]))) {
      std::size_t backslashes = 0;
      while (i < n && commandLine[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && commandLine[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
          ++i;
        } else if (quoted && i + 1 < n && commandLine[i + 1] == L'"') {
          // A quote right after a closing quote is taken literally; quoting goes on.
          arg.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, L'\\');
      if (i < n && (quoted || !isBlank(commandLine[i]))) {
        arg.push_back(commandLine[i]);
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

int exitCodeFor(ChildEnd end, std::uint32_t childCode) {
  switch (end) {
    case ChildEnd::kExited:
      // Windows exit codes are 32-bit unsigned; the process exit takes them back unchanged.
      return static_cast<int>(childCode);
    case ChildEnd::kExitCodeUnavailable:
      return -1;
    case ChildEnd::kStartFailed:
    case ChildEnd::kWaitFailed:
      break;
  }
  return kLauncherFailure;
}

std::string failureLine(std::string_view error) {
  return "Ostrel: " + std::string(error) + "\n";
}

std::string reinstallLine(std::string_view error) {
  return "Ostrel could not start its bundled executable. Reinstall the plugin from the Ostrel "
         "marketplace: " +
         std::string(error) + "\n";
}

}  // namespace ostrel::launcher
