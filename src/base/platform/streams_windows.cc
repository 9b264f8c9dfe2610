// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <thread>

#include "base/platform/streams.h"
#include "base/utf8.h"

namespace ostrel::platform {

struct WakeGroup::State {
  std::mutex mu;
  bool woken = false;
  std::set<HANDLE> readers;  // the threads inside ReadFile
};

WakeGroup::WakeGroup() : state_(std::make_unique<State>()) {}

WakeGroup::~WakeGroup() = default;

ssize_t WakeGroup::Read(int fd, void* buf, size_t n) {
  State* s = state_.get();
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  {
    std::lock_guard lock(s->mu);
    if (s->woken) {
      CloseHandle(self);
      return kWoken;
    }
    s->readers.insert(self);
  }
  DWORD got = 0;
  BOOL ok = ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf,
                     static_cast<DWORD>(n > 0x7fffffff ? 0x7fffffff : n), &got, nullptr);
  DWORD e = ok ? ERROR_SUCCESS : GetLastError();
  bool woken;
  {
    std::lock_guard lock(s->mu);
    s->readers.erase(self);
    woken = s->woken;
  }
  CloseHandle(self);
  if (ok && got > 0) {
    return static_cast<ssize_t>(got);
  }
  if (woken) {
    return kWoken;
  }
  if (ok || e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
    return 0;  // the writer closed its end
  }
  return win::FailWith(e);
}

void WakeGroup::Wake() {
  State* s = state_.get();
  // A reader may be just about to enter ReadFile, where one cancel would miss it: cancel until
  // every reader has left (bounded: a stream whose reads cannot be cancelled keeps its reader
  // until the stream ends).
  for (int attempt = 0; attempt < 2000; ++attempt) {
    {
      std::lock_guard lock(s->mu);
      s->woken = true;
      if (s->readers.empty()) {
        return;
      }
      for (HANDLE reader : s->readers) {
        CancelSynchronousIo(reader);
      }
    }
    if (attempt < 100) {
      std::this_thread::yield();
    } else {
      Sleep(1);
    }
  }
}

int WriteAll(int fd, const WritePiece* pieces, size_t n) {
  // WriteFile takes one buffer: the pieces are joined so a line leaves in one call.
  std::string joined;
  for (size_t i = 0; i < n; ++i) {
    joined.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
  }
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  const char* p = joined.data();
  size_t left = joined.size();
  while (left > 0) {
    DWORD wrote = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(left > 0x7fffffff ? 0x7fffffff : left), &wrote,
                   nullptr)) {
      return win::Fail();
    }
    p += wrote;
    left -= wrote;
  }
  return 0;
}

int SendAll(int fd, const void* data, size_t n) {
  const WritePiece piece{data, n};
  return WriteAll(fd, &piece, 1);
}

namespace {

// A console's std::cout or std::cerr: each write goes out at once as UTF-16 (so the two streams
// keep their order), except the bytes of a character cut off at its end, which wait for the
// rest of it.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    return put(&ch, 1) ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return put(s, static_cast<size_t>(n)) ? n : 0;
  }

 private:
  bool put(const char* s, size_t n) {
    std::lock_guard lock(mu_);
    pending_.append(s, n);
    const size_t whole = CompleteUTF8Prefix(pending_);
    if (whole == 0) {
      return true;
    }
    std::wstring wide = win::Widen(pending_.substr(0, whole));
    pending_.erase(0, whole);
    for (size_t at = 0; at < wide.size();) {
      DWORD wrote = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 16384));
      if (!WriteConsoleW(console_, wide.data() + at, chunk, &wrote, nullptr) || wrote == 0) {
        return false;
      }
      at += wrote;
    }
    return true;
  }

  HANDLE console_;
  std::mutex mu_;
  std::string pending_;
};

void showOnConsole(std::ostream& stream, DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    return;  // a pipe or a file: the bytes as they are
  }
  stream.flush();
  // Never freed: the streams are written until the very end of the process.
  stream.rdbuf(new ConsoleBuf(h));
}

}  // namespace

void ShowTextOnConsoles() {
  showOnConsole(std::cout, STD_OUTPUT_HANDLE);
  showOnConsole(std::cerr, STD_ERROR_HANDLE);
}

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace ostrel::platform
