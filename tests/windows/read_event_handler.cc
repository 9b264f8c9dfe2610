// A `listen` handler for the Windows tests, built by the cross build into windows-tests/: it
// reads its whole event from standard input, to the end as most handlers do, and only then
// answers with a completed outcome whose reply is "read to the end: " and the event message's
// text. A listener that never closes the handler's input leaves it waiting here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

int main() {
  std::string input;
  char buf[4096];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    input.append(buf, got);
  }
  // The message text, as the event's JSON carries it (the tests send text without escapes).
  std::string text;
  const std::string key = "\"text\":\"";
  if (auto at = input.find(key); at != std::string::npos) {
    at += key.size();
    text = input.substr(at, input.find('"', at) - at);
  }
  const std::string reply =
      "{\"status\":\"completed\",\"reply\":\"read to the end: " + text + "\"}\n";
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), reply.data(), static_cast<DWORD>(reply.size()),
            &wrote, nullptr);
  return 0;
}
