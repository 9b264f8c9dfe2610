// The test stand-in for `ostrel` under Wine, placed as windows-amd64/ostrel.exe beside a copy
// of the launcher in the test tree (never installed or shipped). It writes its own path and its
// arguments as one JSON line ({"exe":"...","args":[...]}, argv[0] left out) to standard output,
// then copies standard input to standard output, writes "stub stderr" to standard error, and
// exits with the code in OSTREL_STUB_EXIT (0 when unset).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void writeAll(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += written) {
    if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
  }
}

std::string jsonString(std::wstring_view wide) {
  std::string text;
  if (!wide.empty()) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                        size, nullptr, nullptr);
  }
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);

  wchar_t self[1024];
  DWORD selfLength = GetModuleFileNameW(nullptr, self, 1024);
  std::string line = "{\"exe\":" + jsonString(std::wstring_view(self, selfLength)) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) {
      line.push_back(',');
    }
    line += jsonString(argv[i]);
  }
  line += "]}\n";
  writeAll(out, line);

  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    writeAll(out, std::string(buffer, n));
  }
  writeAll(err, "stub stderr\n");

  const char* code = std::getenv("OSTREL_STUB_EXIT");
  return code == nullptr ? 0 : std::atoi(code);
}
