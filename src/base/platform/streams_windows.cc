// windows.h first: the Win32 headers below rely on its definitions.
#include "base/platform/windows_util.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/platform/streams.h"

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

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace ostrel::platform
