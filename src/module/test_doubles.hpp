// Recording doubles for the decision's parts, for the module and FTP tests. The store
// double wraps a real LockStore (or answers alone) and can force lock bits or errors.
// Thread-safety: every double is safe from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module/deps.hpp"

namespace zlk::module::testdoubles {

// Each call is recorded before its outcome is chosen, so a call made to fail still shows up in
// Calls(). For lock queries a set error wins over forced bits, and forced bits win over the
// wrapped store.
class RecordingStore final : public LockStore {
 public:
  // The pointer is borrowed and must outlive this object. With null, queries answer 0 and writes
  // succeed unless told otherwise.
  explicit RecordingStore(LockStore* inner = nullptr) : inner_(inner) {}

  Result<store::LockStatus> CheckLock(std::string_view ip, std::string_view account) override {
    std::optional<store::LockStatus> bits;
    std::optional<Error> err;
    {
      // The settings are copied out under the lock and the wrapped store is called after it is
      // released, so a slow store does not hold up other threads that record or change settings.
      std::lock_guard lock(mu_);
      calls_.push_back(fmt("check", ip, account));
      bits = bits_;
      err = checkErr_;
    }
    if (err) return Fail(*err);
    // The test is whether bits are set, not their value: forcing 0 still bypasses the wrapped
    // store.
    if (bits || !inner_) return bits.value_or(0);
    return inner_->CheckLock(ip, account);
  }
  Status WriteAttempts(std::string_view ip, std::string_view account, std::string_view attempt) override {
    std::optional<Error> err;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(fmt("attempt", ip, account) + " " + std::string(attempt));
      err = writeErr_;
    }
    if (err) return Fail(*err);
    return inner_ ? inner_->WriteAttempts(ip, account, attempt) : Ok();
  }
  Status RemoveSuccess(std::string_view ip, std::string_view account) override {
    std::optional<Error> err;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(fmt("success", ip, account));
      // Both write methods read this one error, so FailWrites makes attempts and successes fail
      // together.
      err = writeErr_;
    }
    if (err) return Fail(*err);
    return inner_ ? inner_->RemoveSuccess(ip, account) : Ok();
  }

  // Passing nullopt ends the override and lets the wrapped store answer again.
  void ForceBits(std::optional<store::LockStatus> bits) {
    std::lock_guard lock(mu_);
    bits_ = bits;
  }
  void FailCheck(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    checkErr_ = std::move(err);
  }
  void FailWrites(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    writeErr_ = std::move(err);
  }
  // Returns a copy, so the caller can walk it while other threads go on recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls other than lock queries.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    // Calls() takes and releases mu_ itself; holding it here as well would lock a non-recursive
    // mutex twice.
    for (auto& c : Calls()) {
      // Works on the prefixes the methods record: queries begin with "check", writes with
      // "attempt" or "success".
      if (!c.starts_with("check")) out.push_back(c);
    }
    return out;
  }

 private:
  static std::string fmt(std::string_view op, std::string_view ip, std::string_view account) {
    return std::string(op) + " ip=" + std::string(ip) + " account=" + std::string(account);
  }
  LockStore* inner_;
  std::mutex mu_;
  std::optional<store::LockStatus> bits_;  // guarded by mu_
  std::optional<Error> checkErr_;          // guarded by mu_
  std::optional<Error> writeErr_;          // guarded by mu_
  std::vector<std::string> calls_;         // guarded by mu_
};

// Keeps one text line per statistic, in call order, starting with "ok" or "fail", so a test can
// compare whole strings.
class RecordingStats final : public StatSink {
 public:
  void WriteStat(bool success, std::string_view source, std::string_view ip, std::string_view account,
                 std::string_view detail) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(success ? "ok" : "fail") + " " + std::string(source) + " ip=" +
                     std::string(ip) + " account=" + std::string(account) + " detail=" + std::string(detail));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Gives the same verdict for whatever address is asked, until Set replaces it, and logs addresses
// and counted results separately.
class FakeBlocklist final : public Blocklist {
 public:
  Verdict Check(std::string_view ip) override {
    std::lock_guard lock(mu_);
    checked_.emplace_back(ip);
    return verdict_;
  }
  void CountResult(const std::optional<Error>& err) override {
    std::lock_guard lock(mu_);
    // A result without an error is logged as an empty string, so the number of entries still
    // equals the number of calls.
    counted_.push_back(err ? err->Message() : "");
  }
  void Set(bool listed, std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    verdict_ = Verdict{listed, std::move(err)};
  }
  std::vector<std::string> Checked() {
    std::lock_guard lock(mu_);
    return checked_;
  }
  std::vector<std::string> Counted() {
    std::lock_guard lock(mu_);
    return counted_;
  }

 private:
  std::mutex mu_;
  Verdict verdict_;                   // guarded by mu_
  std::vector<std::string> checked_;  // guarded by mu_
  std::vector<std::string> counted_;  // guarded by mu_
};

}  // namespace zlk::module::testdoubles
