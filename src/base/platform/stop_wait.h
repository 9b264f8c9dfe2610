// How the stop watcher waits on each system (for the platform layer's sources only): the part of
// a StopSignalWatcher that differs, behind the once-only bookkeeping both systems share in
// stop_signals.cc.
#ifndef OSTREL_BASE_PLATFORM_STOP_WAIT_H_
#define OSTREL_BASE_PLATFORM_STOP_WAIT_H_

#ifndef _WIN32
#include <signal.h>
#endif

#include <thread>

namespace ostrel::platform {

class SystemStop {
 public:
  // From here on the stop requests come to Wait: SIGINT and SIGTERM blocked in the calling
  // thread (and so in the threads it starts later); on Windows the console's control events.
  SystemStop();
  // Gives the stop requests back as they were before.
  ~SystemStop();
  SystemStop(const SystemStop&) = delete;
  SystemStop& operator=(const SystemStop&) = delete;

  // On the watcher thread: returns once a stop request came or Wake was called.
  void Wait();
  // Makes `watcher`, in Wait or about to be, return from it.
  void Wake(std::thread& watcher);

 private:
#ifdef _WIN32
  void* stop_ = nullptr;  // HANDLEs, kept as what they are so windows.h stays out of here:
  void* wake_ = nullptr;  // set by the console handler, and by Wake
#else
  sigset_t stop_;
  sigset_t previous_;
#endif
};

}  // namespace ostrel::platform

#endif  // OSTREL_BASE_PLATFORM_STOP_WAIT_H_
