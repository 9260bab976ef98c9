// The machine's pace, for tests that wait on real programs. A limit written in a test
// is what the wait may take on an idle machine; on a loaded one (a parallel build, the
// other tests of `make test`) every program runs slower, so a wait stretches by how
// much slower the machine runs while it waits, measured, never guessed:
//
//   PacedDeadline end(60s);               // 60 s of idle-machine time
//   while (!done()) if (end.passed()) fail();
//
// The slowdown is the larger of two readings: the 1-minute load average per processor,
// and the wall time over the CPU time of a short CPU-bound probe on this thread (a probe
// that must wait for a processor takes longer than the work it did). Both are at least 1
// and the slowdown is capped, so a wait still ends on a machine that has stopped.
//
// Thread rules: every function may be called from any thread; a PacedDeadline belongs
// to the thread that waits on it.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace quintaros::testing {

inline constexpr double kMaxSlowdown = 20.0;

// The 1-minute load average per processor, at least 1 (1 when unreadable).
inline double load_slowdown() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  if (!(in >> load)) return 1.0;
  const double cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(load / cpus, 1.0, kMaxSlowdown);
}

// Wall time over thread CPU time of about 20 ms of arithmetic, at least 1. Long enough
// to span several scheduler slices, so that waiting for a processor shows.
inline double probe_slowdown() {
  const auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::nanoseconds(ts.tv_sec * 1'000'000'000LL + ts.tv_nsec);
  };
  const auto wall0 = std::chrono::steady_clock::now();
  const auto cpu0 = cpu_now();
  volatile uint64_t sink = 0;
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  while (cpu_now() - cpu0 < std::chrono::milliseconds(20)) {
    for (int i = 0; i < 10'000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    sink = x;
  }
  (void)sink;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = std::chrono::duration<double>(cpu_now() - cpu0).count();
  return std::clamp(cpu > 0 ? wall / cpu : 1.0, 1.0, kMaxSlowdown);
}

// How many times slower than idle the machine runs now.
inline double machine_slowdown() { return std::max(load_slowdown(), probe_slowdown()); }

// `nominal` stretched by the slowdown now, for a bound taken once (a single poll, a
// comparison of how long something took).
inline std::chrono::milliseconds paced(std::chrono::milliseconds nominal) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(nominal.count()) * machine_slowdown()));
}

// A deadline in idle-machine time: the wall time that passes counts divided by the
// slowdown measured while it passed (measured again at most once a second).
class PacedDeadline {
 public:
  explicit PacedDeadline(std::chrono::milliseconds budget)
      : left_(std::chrono::duration<double>(budget).count()), last_(std::chrono::steady_clock::now()) {}

  bool passed() {
    const auto now = std::chrono::steady_clock::now();
    if (now - measured_ >= std::chrono::seconds(1)) {
      slowdown_ = machine_slowdown();
      measured_ = std::chrono::steady_clock::now();
    }
    left_ -= std::chrono::duration<double>(now - last_).count() / slowdown_;
    last_ = now;
    return left_ <= 0;
  }

  // The wall time left if the machine keeps its present pace (0 once passed).
  std::chrono::milliseconds wall_left() const {
    return std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, left_ * slowdown_ * 1000.0)));
  }

 private:
  double left_;  // seconds of idle-machine time
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::time_point measured_{};
  double slowdown_ = 1.0;
};

}  // namespace quintaros::testing
