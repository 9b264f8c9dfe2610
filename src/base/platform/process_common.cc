// What a ChildProcess does the same on every system; the system's part is SystemChild.
#include "base/platform/child_state.h"
#include "base/platform/process.h"

namespace ostrel::platform {

ChildProcess::ChildProcess() : state_(std::make_unique<State>()) {}
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return state_->pid; }

void ChildProcess::Kill() {
  std::lock_guard lock(state_->mu);
  if (state_->pid > 0 && !state_->reaped) {
    state_->system.KillGroup(state_->pid);
  }
}

int ChildProcess::Reap() {
  std::lock_guard lock(state_->mu);
  if (state_->pid > 0 && !state_->reaped) {
    state_->status = state_->system.WaitExit(state_->pid);
    state_->reaped = true;
  }
  return state_->status;
}

}  // namespace ostrel::platform
