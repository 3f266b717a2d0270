// Fault capture for task bodies: an exception escaping a body run under RunCaptured is
// handed to the process's fault recorder and then rethrown, so the process still ends
// abnormally. The recorder is installed once per process where the process's own set-up
// happens (lifecycle::InstallCrashCapture installs the failure watchdog); without one, a
// fault is only rethrown. Install RunCaptured at the top of every task of the service (a
// thread body that rethrows ends the process through std::terminate).
// Thread-safety: RunCaptured is safe from any thread.
#pragma once

#include <exception>
#include <utility>

#include "base/seam.hpp"

namespace zlk {

class FaultRecorder {
 public:
  // Records a fault escaping a task; the caller rethrows it.
  virtual void CapturePanic(const std::exception_ptr& fault) = 0;

 protected:
  ~FaultRecorder() = default;
};

extern SeamSlot<FaultRecorder*> faultRecorderSeam;

template <class F>
decltype(auto) RunCaptured(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    if (FaultRecorder* r = faultRecorderSeam.Get()) r->CapturePanic(std::current_exception());
    throw;
  }
}

}  // namespace zlk
