/*
 * Turns process signals into values that one waiting thread can take from a single slot. Subscribe
 * blocks the signals and starts a reader thread, which polls a signalfd and passes what it reads
 * to Offer. The slot and the waker share one mutex, and an eventfd tells the reader to end.
 */
#include "lifecycle/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.hpp"

namespace zlk::lifecycle {

namespace {

sigset_t setOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

// Threads created later inherit the mask, so this belongs before they start. pthread_sigmask
// returns its error number instead of setting errno.
Status BlockSignals(std::initializer_list<int> signals) {
  sigset_t set = setOf(signals);
  int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (err != 0) return Fail(Error::Wrap("block signals", Error::FromErrno(err)));
  return Ok();
}

SignalQueue::~SignalQueue() {
  if (reader_.joinable()) {
    uint64_t one = 1;
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The reader polls both descriptors, so it must end before they are closed.
    reader_.join();
  }
  if (sigFd_ >= 0) ::close(sigFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

Status SignalQueue::Subscribe(std::initializer_list<int> signals) {
  if (reader_.joinable()) return Fail("signal queue: already subscribed");
  // Blocking comes first: an unblocked signal would take its normal action instead of staying
  // pending for the signalfd.
  if (auto st = BlockSignals(signals); !st) return st;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Fail(Error::Wrap("eventfd", Error::FromErrno(errno)));
  sigset_t set = setOf(signals);
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd_ < 0) return Fail(Error::Wrap("signalfd", Error::FromErrno(errno)));
  // The reader inherits this thread's mask, so the signals stay blocked there too.
  reader_ = std::thread([this] { readLoop(); });
  return Ok();
}

void SignalQueue::readLoop() {
  for (;;) {
    struct pollfd p[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping goes first, even when a signal is readable too.
    if (p[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(sigFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Offer(static_cast<int>(info.ssi_signo));
    }
  }
}

// The first signal wins: with SIGTERM in the slot, SIGHUP is refused with false.
bool SignalQueue::Offer(int signo) {
  std::lock_guard lock(mu_);
  if (slot_) return false;
  slot_ = signo;
  if (waker_) waker_->Ring();
  return true;
}

std::optional<int> SignalQueue::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

void SignalQueue::Watch(std::shared_ptr<Waker> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
  // Rings for a signal that arrived before the waker was attached; a null waker detaches.
  if (waker_ && slot_) waker_->Ring();
}

std::string SignalDescription(int signo) {
  // Null for a number without a description; SIGTERM gives "terminated".
  const char* d = sigdescr_np(signo);
  return d ? ToLower(d) : "signal " + std::to_string(signo);
}

}  // namespace zlk::lifecycle
