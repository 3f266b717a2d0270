// Recording a failure from a process that is about to die: a fatal signal (segmentation
// fault, bus error, illegal instruction, arithmetic fault, abort) or std::terminate. The
// watchdog's own recording allocates, locks and logs, none of which is safe in a signal
// handler or with a damaged heap, so this path reads and writes the record file with
// plain system calls and fixed buffers and runs the watchdog's tool with fork and exec.
// A failure that the fault capture already recorded (an exception escaping a task) is
// not counted again when it then ends the process through std::terminate and abort.
// Thread-safety: InstallCrashCapture is called once, early in main; the handlers may run
// on any thread, and the first one to run records and ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace zlk::lifecycle {

class FailureWatchdog;

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS and the
// terminate handler. After recording, the process ends by the same signal as without them
// (core dump included); the previous terminate handler still runs.
void InstallCrashCapture();

// Notes, on the calling thread, that the fault capture has dealt with `fault`: when it
// then reaches std::terminate, the terminate handler does not record it again.
void NoteCapturedFault(const std::exception_ptr& fault);

// Records one failure at `nowNs` (nanoseconds since the epoch) in `w`'s record file,
// async-signal-safe, and runs the crash command when the watchdog trips. False when
// nothing was recorded (disabled, unreadable or oversized file).
bool RecordCrash(FailureWatchdog& w, int64_t nowNs) noexcept;

// The record file's timestamps, decoded without allocating, as the watchdog's reader does
// (a map in any order, other entries skipped). False for a file that does not decode or
// holds more than `cap` timestamps.
bool DecodeTimestamps(std::string_view data, int64_t* out, size_t cap, size_t* n) noexcept;
// The record's exact encoding into `out`; the length written, or 0 when `cap` is too small.
size_t EncodeTimestamps(const int64_t* ts, size_t n, char* out, size_t cap) noexcept;

}  // namespace zlk::lifecycle
