// The clock seam: wall time in Unix seconds and a monotonic instant for deadlines and
// periods. Programs build a `SystemClock` in main and pass it down; tests pass a
// `ManualClock` they move by hand. Libraries never read the system clock themselves.
//
// Thread rules: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quintaros::types {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Seconds since the Unix epoch (0 before it).
  virtual uint64_t now_unix() const = 0;
  // A monotonic instant: never goes back, unaffected by wall-clock changes.
  virtual Instant now_monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  uint64_t now_unix() const override;
  Instant now_monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process's system clock, for programs' main functions.
const Clock& system_clock();

// A clock that moves only when told; the monotonic instant starts at the steady clock's
// epoch plus one day so that subtracting periods from it stays positive.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t unix_seconds = 1'700'000'000) : unix_(unix_seconds) {}

  uint64_t now_unix() const override { return unix_.load(); }
  Instant now_monotonic() const override { return Instant{} + std::chrono::hours(24) + std::chrono::nanoseconds(mono_ns_.load()); }

  void set_unix(uint64_t seconds) { unix_.store(seconds); }
  // Moves both the wall clock and the monotonic instant forward.
  void advance(std::chrono::nanoseconds by) {
    mono_ns_.fetch_add(static_cast<uint64_t>(by.count()));
    unix_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(by).count()));
  }

 private:
  std::atomic<uint64_t> unix_;
  std::atomic<uint64_t> mono_ns_{0};
};

}  // namespace quintaros::types
